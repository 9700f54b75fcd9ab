// Text progress bar and the per-pass reporting built on it.
#include "progress_meter.h"

#include <cstdlib>
#include <cstring>

#include "resize_context.h"
#include "startup.h"

namespace {

void put_repeated(FILE* stream, char c, int count) {
  for (int i = 0; i < count; i++) fputc(c, stream);
}

// Maps a value to filled bar columns, multiplying in 64 bits so large counts cannot overflow: a
// 40-column bar with max_done 200 at value 50 gives 40*50/200 = 10. report_progress never opens a
// meter with a zero maximum.
uint32_t bar_level(const progress_meter* meter, uint32_t value) {
  return static_cast<uint32_t>(static_cast<uint64_t>(meter->bar_width) * value / meter->max_done);
}

const char* pass_label(int pass) {
  switch (pass) {
    case 1: return translate("Extending the inode table");
    case 2: return translate("Relocating blocks");
    case 3: return translate("Scanning inode table");
    case 4: return translate("Updating inode references");
    case 5: return translate("Moving inode table");
    default: return translate("Unknown pass?!?");
  }
}

}  // namespace

errcode_t meter_open(progress_meter** meter, const char* label, int label_width,
                     int bar_width, uint32_t maximum, uint32_t flags) {
  auto* created = static_cast<progress_meter*>(calloc(1, sizeof(progress_meter)));
  if (!created) return EXT2_ET_NO_MEMORY;
  created->label = strdup(label);
  if (!created->label) {
    free(created);
    return EXT2_ET_NO_MEMORY;
  }
  created->stream = stdout;
  created->label_width = label_width;
  created->bar_width = bar_width;
  created->max_done = maximum;
  created->meter_flags = flags;
  *meter = created;
  meter_draw(created);
  return 0;
}

void meter_draw(progress_meter* meter) {
  fputs(meter->label, meter->stream);
  int label_length = static_cast<int>(strlen(meter->label));
  if (label_length < meter->label_width)
    put_repeated(meter->stream, ' ', meter->label_width - label_length);
  // Past 80 columns the bar moves to its own line, indented under the label; report_progress's 30
  // + 40 stays on one line.
  if (meter->label_width + meter->bar_width > 80) {
    fputc('\n', meter->stream);
    put_repeated(meter->stream, ' ', meter->label_width);
  }
  // Draws the empty bar, then backspaces to its start so that meter_update's 'X' characters
  // overwrite the dashes from the left.
  put_repeated(meter->stream, '-', meter->bar_width);
  put_repeated(meter->stream, '\b', meter->bar_width);
  fflush(meter->stream);
}

void meter_update(progress_meter* meter, uint32_t value) {
  uint32_t old_level = bar_level(meter, meter->current);
  uint32_t new_level = bar_level(meter, value);
  meter->current = value;
  // The cursor always sits at the current level, so only the difference is drawn.
  if (old_level == new_level) return;
  if (new_level > old_level) {
    put_repeated(meter->stream, 'X', static_cast<int>(new_level - old_level));
  } else {
    // Going back from level 10 to 7 backs up 3, redraws 3 dashes, and backs up 3 again, leaving
    // the cursor at column 7.
    int erase = static_cast<int>(old_level - new_level);
    put_repeated(meter->stream, '\b', erase);
    put_repeated(meter->stream, '-', erase);
    put_repeated(meter->stream, '\b', erase);
  }
  fflush(meter->stream);
}

void meter_close(progress_meter* meter) {
  free(meter->label);
  free(meter);
  fputc('\n', stdout);
}

errcode_t report_progress(resize_context* context, int pass, uint32_t current, uint32_t maximum) {
  if (maximum == 0) return 0;
  // A zero value starts a pass. Any meter an earlier pass left open (it never reached its maximum)
  // is closed first, so each pass has one bar.
  if (current == 0) {
    if (context->progress_meter) {
      meter_close(context->progress_meter);
      context->progress_meter = nullptr;
    }
    const char* label = pass_label(pass);
    printf(translate("Begin pass %d (max = %lu)\n"), pass, static_cast<unsigned long>(maximum));
    progress_meter* meter = nullptr;
    // If the meter cannot be allocated, the pass still runs and is reported without a bar.
    if (meter_open(&meter, label, 30, 40, maximum, 0) != 0) meter = nullptr;
    context->progress_meter = meter;
  }
  if (context->progress_meter) meter_update(context->progress_meter, current);
  // Reaching the maximum ends the bar's line at once.
  if (current >= maximum && context->progress_meter) {
    meter_close(context->progress_meter);
    context->progress_meter = nullptr;
  }
  return 0;
}

errcode_t scan_progress_begin(scan_progress* scan) {
  resize_context* context = scan->context;
  scan->done = 0;
  return context->progress_cb ? context->progress_cb(context, 3, 0, scan->groups) : 0;
}

errcode_t scan_progress_advance(scan_progress* scan) {
  resize_context* context = scan->context;
  if (!context->progress_cb) return 0;
  // done is capped at groups, so extra advances keep reporting a full bar rather than overrunning
  // it.
  if (scan->done < scan->groups) scan->done++;
  io_channel_flush(context->orig_fs->io);
  return context->progress_cb(context, 3, scan->done, scan->groups);
}

errcode_t scan_progress_end(scan_progress* scan) {
  resize_context* context = scan->context;
  // Tops the meter up to groups only when the advances fell short, so the bar is closed exactly
  // once.
  if (!context->progress_cb || scan->done >= scan->groups) return 0;
  scan->done = scan->groups;
  return context->progress_cb(context, 3, scan->done, scan->groups);
}
