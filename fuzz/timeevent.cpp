// Feeds arbitrary bytes as a time event: the scanner, the time-event grammar and the checks of
// its hours and minutes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cluster/calendar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    char *name = nullptr;
    qrn::timeEventList *hours = nullptr, *minutes = nullptr;
    int number = 0;
    if (qrn::timeEventParseText(text.c_str(), &name, &hours, &minutes, &number) == 0) {
        std::free(name);
        std::free(hours);
        std::free(minutes);
    }
    std::string copy = text;
    int minute, hour, day;
    qrn::calParseTimeParts(copy.data(), &minute, &hour, &day);
    return 0;
}
