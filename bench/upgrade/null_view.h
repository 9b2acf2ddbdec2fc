// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "upgrade/upgrade_view.h"

namespace kestrun {

// A view that shows nothing: the benchmarks time the upgrade alone.
class NullView final : public UpgradeView {
  public:
    void ClearLog() override {}
    void AppendLog(const std::string&, Rgb) override {}
    void SetProgress(int) override {}
    void EnableControl(Control, bool) override {}
    void StartElapsedTimer() override {}
    void StopElapsedTimer() override {}
    void Beep() override {}
    void ShowMessage(StringId) override {}
};

}  // namespace kestrun
