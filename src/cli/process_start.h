// What both programs do as they start, the same way: the arguments in UTF-8 on every
// platform, and the signals that would end a process at a failed write ignored.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
// Windows hands the arguments over in UTF-16. The engine takes paths in UTF-8 and the programs
// print them as they came, so that a name in any script opens and the lines are the same
// bytes on every platform; and standard output and error are put in binary mode, so that lines
// end in "\n" alone, as on every other platform.
std::vector<std::string> utf8_arguments(int argc, wchar_t** wide_argv);
#endif

// A write to a pipe that nobody reads, or past the file-size limit, would otherwise end the
// process by a signal, with no message and a status that is no program's own. Ignored, they
// fail the write instead. Nothing to do on Windows, which has neither signal.
void ignore_write_signals();
