/* Compiled as C99 in the test build: the public header must stay plain C. */
#include "zelk_ffi.h"
#include "zelk_ffi_content_hash.h"

int32_t zelk_ffi_header_check(void) { return ZELK_FFI_CONTENT_HASH; }
