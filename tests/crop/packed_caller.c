/* A caller compiled with its records packed tighter than the platform aligns them, as
 * -fpack-struct or a #pragma pack around the include makes them: the library must refuse its
 * calls before it reads or writes a record, rather than address members where they are not. */
#include <string.h>

#pragma pack(push, 1)
#include "tolvane/tolvane.h"
#pragma pack(pop)

#include "crop/packed_caller.h"

int crop_as_a_packed_caller(const void* bytes, size_t size, int* records_untouched) {
  /* Two packed outputs and the bytes after them, which a library that took them for its own
   * records would write statuses into. */
  unsigned char records[2 * sizeof(tolvane_output) + 16];
  tolvane_output* outputs = (tolvane_output*)records;
  unsigned char before[sizeof records];
  int result;
  memset(records, 0x5A, sizeof records);
  outputs[0].window.x1 = 0;
  outputs[0].window.y1 = 0;
  outputs[0].window.x2 = 4;
  outputs[0].window.y2 = 4;
  outputs[0].path = NULL;
  outputs[0].flags = 0;
  outputs[1] = outputs[0];
  memcpy(before, records, sizeof records);
  result = tolvane_crop_memory(bytes, size, outputs, 2, NULL);
  *records_untouched = memcmp(before, records, sizeof records) == 0;
  return result;
}

size_t packed_output_size(void) {
  return sizeof(tolvane_output);
}
