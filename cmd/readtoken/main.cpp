// pelorin-token: acts as the issuing party of read tokens.
//
//   pelorin-token pubkey ISSUER_KEY.pem
//   pelorin-token mint ISSUER_KEY.pem OBJECT_KEY (--exp UNIX_SECONDS | --ttl SECONDS)
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/readtoken/issue.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pelorin::tokenissue::Run(args, std::cout, std::cerr, static_cast<std::int64_t>(std::time(nullptr)));
}
