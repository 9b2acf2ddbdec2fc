// SPDX-License-Identifier: Apache-2.0
// The arguments that are the window's own: Qt takes its options (-platform NAME, -style NAME,
// -reverse, ...) out of the command line when QApplication starts, and the window's parser
// must not see them either.
#pragma once

#include <string>
#include <vector>

namespace kestrun {

// The arguments after the program name, without the options that QApplication takes (with a
// leading "-" or "--", and their values: "-platform offscreen", "-style=fusion"). After "--"
// every argument is the window's.
std::vector<std::string> WithoutQtOptions(int argc, char** argv);

}  // namespace kestrun
