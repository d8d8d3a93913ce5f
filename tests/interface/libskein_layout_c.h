/* Sizes and offsets of the public records as the C compiler lays them out
 * (libskein_layout_c.c), for the C++ tests to compare. */
#ifndef LIBSKEIN_LAYOUT_C_H
#define LIBSKEIN_LAYOUT_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct skein_layout_row_t {
  const char* what;  /* "Record" for its size, "Record.field" for an offset */
  size_t value;
} skein_layout_row_t;

const skein_layout_row_t* skein_layout_c(size_t* n);

#ifdef __cplusplus
}
#endif

#endif
