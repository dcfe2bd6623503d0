// The exercise actions of tokenprobe, run between opening and closing the
// library.
#ifndef VLM_TOOLS_ACTIONS_H
#define VLM_TOOLS_ACTIONS_H

#include <optional>

#include "hsm/keyport.h"

struct probe_actions {
    bool generate = false;
    bool sign = false;
    bool remove = false;
    bool random = false;
};

// Exit statuses of a run that an action ends.
inline constexpr int kExitNoKey = 1;
inline constexpr int kExitSignFailed = 255;

// Runs the chosen actions on ctx in their fixed order: key (generate or
// find), sign, delete, random. Returns the exit status when an action ends
// the run (kExitNoKey, kExitSignFailed), nullopt when the run goes on.
// Everything the actions made is freed on every path; the caller still owns
// ctx.
std::optional<int> run_actions(hsm_context *ctx, const probe_actions &actions);

#endif
