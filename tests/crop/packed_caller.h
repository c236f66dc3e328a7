/* packed_caller.c, called from the tests. */
#ifndef TOLVANE_TESTS_PACKED_CALLER_H
#define TOLVANE_TESTS_PACKED_CALLER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Crops two windows of the file in memory into packed outputs; gives the call's result, and
 * whether the records and the bytes after them are as they were. */
int crop_as_a_packed_caller(const void* bytes, size_t size, int* records_untouched);

/* sizeof(tolvane_output) as the packed caller has it. */
size_t packed_output_size(void);

#ifdef __cplusplus
}
#endif

#endif
