// ruk: the tool's console, its messages (ruk::IO) and its progress bar
// (ruk::gra). Nothing here fails a run or ends the process. A message that
// cannot be shown is dropped.
#pragma once

#include <cstdint>

namespace ruk {
namespace IO {

// Console messages.
// - say() prints a message meant for standard output. After be_quiet() it
//   prints nothing. After messages_to_stderr() it prints on standard error
//   (used when the data itself goes to standard output).
// - complain() prints on standard error.
// Neither fails the run: a message that cannot be shown is dropped.
//
// Between hold_messages() and release_messages(), say() keeps its text.
// So nothing reaches standard output before the run knows whether its data
// goes there. release_messages() prints the text where say() now prints.
// A complain() in between releases it first, so a failure's messages keep
// their order.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void be_quiet();
void messages_to_stderr();
// The error number of the first message that could not be written to
// standard output, or 0. A program whose messages are its report may fail
// the run by it.
int output_error();
void hold_messages();
void release_messages();

}  // namespace IO

namespace gra {
// Draws "\r%3d%% - [bar of 25]done/total" with say(); total > 0. Returns
// the columns drawn after the \r.
int progress_bar(int32_t done, int32_t total);
}  // namespace gra

}  // namespace ruk
