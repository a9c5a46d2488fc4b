/*
 * Holds the one not-found error that Get and Stat report for missing objects.
 */
#include "internal/storage/backend.h"

namespace pelorin::storage {

const base::Error& ErrObjectNotFound() {
  static const base::Error* const kErr = new base::Error(base::Error::New("storage: object not found"));
  return *kErr;
}

}  // namespace pelorin::storage
