// A one-line text progress bar: a padded label, then a bar of '-' that
// fills with 'X' as the pass advances.  report_progress drives one meter
// per pass of the resize.
#pragma once

#include <cstdint>
#include <cstdio>

#include <ext2fs/ext2fs.h>

struct resize_context;

struct progress_meter {
  FILE* stream;          // always standard output
  char* label;           // owned copy of the pass label
  int32_t label_width;   // columns given to the label
  int32_t bar_width;     // columns of the bar
  uint32_t max_done;     // the value that fills the bar
  uint32_t current;      // the last value drawn
  uint32_t meter_flags;  // reserved; always 0
};

// Creates a meter on standard output and draws it.  EXT2_ET_NO_MEMORY when
// allocation fails; nothing is created then.
errcode_t meter_open(progress_meter** meter, const char* label, int label_width,
                     int bar_width, uint32_t maximum, uint32_t flags);
void meter_draw(progress_meter* meter);
void meter_update(progress_meter* meter, uint32_t value);
// Frees the meter and ends its line.
void meter_close(progress_meter* meter);

// The progress callback installed by -p.  Announces each pass, keeps one
// meter open in the context per pass, and never fails.
errcode_t report_progress(resize_context* context, int pass, uint32_t current, uint32_t maximum);
