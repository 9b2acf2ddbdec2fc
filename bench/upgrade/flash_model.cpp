// SPDX-License-Identifier: Apache-2.0
// The time a `kestrun-cli --sim=SETTINGS flash FIRMWARE` run takes on the chip's side: the
// same surveys and upgrade on simulated chips of those settings, on a manual clock, so that
// only the exchanges' latency, the protocol's own pauses (the survey's, the restart polls,
// the busy polls) and the chips' restart times count. A switch into upgrade mode is followed
// as the command line does, with a survey on every batch of hot-plug events, until a complete
// survey finds every chip answering in upgrade or updater mode; no quiet period is counted.
// The bus is under the same request rules as the program's: a request they refuse fails
// before it reaches the chip and costs nothing, so only the exchanges that reach the chip
// count, and a run cannot come in under its model.
//
// Usage: flash_model SETTINGS FIRMWARE
// Prints: model_s=<seconds> exchanges=<count> switch_s=<seconds spent following the switch>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "device/hid_rules.h"
#include "device/survey.h"
#include "image/firmware_loader.h"
#include "null_view.h"
#include "sim/sim_setup.h"
#include "upgrade/pretreatment.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

int main(int argc, char** argv) {
    using namespace kestrun;
    using namespace std::chrono_literals;
    if (argc != 3) {
        std::fprintf(stderr, "usage: flash_model SETTINGS FIRMWARE\n");
        return 2;
    }
    std::string error;
    const auto setup = ParseSimSetup(argv[1], error);
    if (!setup) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    ManualClock clock;
    std::unique_ptr<SimBus> owned = MakeSimBus(*setup, clock, false);
    SimBus& sim = *owned;
    const std::unique_ptr<HidBus> bus = WithHidRules(std::move(owned));
    SharedState state(*bus, clock);
    if (const LoadResult loaded = LoadFirmware(argv[2], state.Image);
        loaded.status != LoadStatus::Ok) {
        std::fprintf(stderr, "%s\n", loaded.message.c_str());
        return 2;
    }
    const auto events = bus->Subscribe([] {});
    sim.ClearRecord();

    const Clock::time_point start = clock.Now();
    SurveyResult survey = DeviceSurvey(state);
    const Clock::time_point give_up = clock.Now() + 20s;
    while (state.ModeSwitchPending != 0 || !survey.complete || survey.count == 0) {
        if (clock.Now() >= give_up) {
            std::fprintf(stderr, "the chips did not settle\n");
            return 1;
        }
        clock.Advance(100us);
        sim.Advance();
        if (!events->Take().empty()) {
            survey = DeviceSurvey(state);
        }
    }
    const Clock::time_point settled = clock.Now();

    state.SelectedDevice = 0;
    NullView view;
    UpgradeWorker(state, view, EmbeddedUpdater());
    if (sim.ModeOf(0) != SimMode::Updater) {
        std::fprintf(stderr, "the upgrade did not complete\n");
        return 1;
    }
    const std::chrono::duration<double> model = clock.Now() - start;
    const std::chrono::duration<double> following = settled - start;
    std::printf("model_s=%.6f exchanges=%zu switch_s=%.6f\n", model.count(), sim.Record().size(),
                following.count());
    return 0;
}
