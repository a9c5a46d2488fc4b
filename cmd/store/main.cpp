/*
 * Hands the whole process to Run, whose return value becomes the exit status.
 */
#include "cmd/store/startup.h"

int main() { return pelorin::cmd::Run(); }
