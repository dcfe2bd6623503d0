// Placeholder until the logger lands: the clock only.
#include <cstdint>
#include <ctime>

extern "C" int64_t time_now(void) { return static_cast<int64_t>(std::time(nullptr)); }
