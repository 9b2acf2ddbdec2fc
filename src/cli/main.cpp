// Lists the chips of a simulated bus (two chips and a keyboard) with their flash sizes.
#include <cstdio>

#include "device/survey.h"
#include "sim/sim_spec.h"
#include "text/strings.h"

int main() {
    using namespace kestrun;
    SetLanguage(LanguageFromEnvironment());
    std::string error;
    auto spec = ParseSimSpec("chips=2,mode=upgrade,flash=2M,others=1", error);
    if (!spec) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    auto bus = MakeSimBus(*spec, SystemClock::Instance(), true);
    DeviceState state(*bus, SystemClock::Instance());
    const SurveyResult result = DeviceSurvey(state);
    std::printf(
        "%s\n",
        std::string(Text(result.count ? StringId::Connected : StringId::Disconnected)).c_str());
    for (const std::string& line : result.lines) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
