/*
 * Each command goes through the caller's one field, so it is blanked, filled and handed to syscmd
 * before the next word takes its place.
 */
#include "input/showdir.h"

#include <string_view>

#include "records/listio.h"
#include "text/text.h"

namespace {

void run_word(text_field& cmdline, std::string_view word, showdir_form form) {
  blank(cmdline);
  if (form == showdir_form::assigned) {
    cmdline.assign(word);
  } else {
    const value items[] = {word};
    listwrite(cmdline.span(), items);
  }
  syscmd(cmdline);
}

}  // namespace

void showdir(text_field& cmdline, showdir_form form) {
  run_word(cmdline, "clear", form);
  run_word(cmdline, "ls", form);
}
