/*
 * Keeps one process-wide logger and writes each message to syslog, a log file, standard error or
 * bare to standard output, depending on how it was last set up. Each level function filters by the
 * stored level in write_level and hands on to vlm_log_message, which formats into a fixed buffer
 * and picks the destination. vlm_log_init and vlm_log_reset, and vlm_log_close through
 * vlm_log_init, first drop the old destination through forget_destination. The verbosity functions
 * map to and from the stored level by an offset of 2.
 */
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <syslog.h>

#include "common/clock.h"
#include "common/fileopen.h"
#include "common/memory.h"

namespace {

constexpr const char *log_tag = "log";
// What vlm_log_facility stores in *error for a name it does not know.
constexpr int kUnknownFacility = 1;
constexpr size_t message_size = 1024;

// The logger's process-wide state; unlocked by design (see log.h).
struct logger_state {
    // At start-up only alert, critical and fatal messages pass until the level is raised.
    int level = 2;
    FILE *file = nullptr;
    // The name stamped into log-file lines; absent in syslog mode.
    std::string program_name;
    // Kept apart from the text, so the empty name set by vlm_log_close prints as empty rather than
    // "(null)".
    bool has_program_name = false;
    bool use_syslog = false;
    // openlog keeps the pointer it is given, so the identity must outlive
    // the caller's text for as long as the connection is open.
    std::string syslog_ident;
};

// Never destroyed: messages written while other statics are torn down at
// exit still find a live logger.
logger_state &state() {
    static logger_state &logger = *new logger_state;
    return logger;
}

struct facility_entry {
    std::string_view name;
    int code;
};

// Looked up by vlm_log_facility on exact name length, ignoring case.
constexpr facility_entry facilities[] = {
    {"KERN", LOG_KERN},     {"USER", LOG_USER},     {"MAIL", LOG_MAIL},     {"DAEMON", LOG_DAEMON},
    {"AUTH", LOG_AUTH},     {"LPR", LOG_LPR},       {"NEWS", LOG_NEWS},     {"UUCP", LOG_UUCP},
    {"CRON", LOG_CRON},     {"LOCAL0", LOG_LOCAL0}, {"LOCAL1", LOG_LOCAL1}, {"LOCAL2", LOG_LOCAL2},
    {"LOCAL3", LOG_LOCAL3}, {"LOCAL4", LOG_LOCAL4}, {"LOCAL5", LOG_LOCAL5}, {"LOCAL6", LOG_LOCAL6},
    {"LOCAL7", LOG_LOCAL7},
};

// The 24-character ctime text of a moment. Built by hand rather than with
// ctime_r so that years beyond 9999 cannot overrun a 26-byte buffer and the
// names do not depend on the locale.
void format_time(int64_t now, char *out, size_t size) {
    static constexpr const char *weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t moment = static_cast<time_t>(now);
    struct tm local = {};
    // A failed conversion, or fields that would index past the name tables, falls back to the
    // plain number of seconds.
    if (localtime_r(&moment, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
        local.tm_mon < 0 || local.tm_mon > 11) {
        std::snprintf(out, size, "%lld", static_cast<long long>(now));
        return;
    }
    // The day is right-aligned in three columns, so a single-digit day follows two spaces; the
    // year has no fixed width.
    std::snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld", weekdays[local.tm_wday],
                  months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(local.tm_year) + 1900);
}

VLM_PRINTF(4, 0)
void write_level(int level, int priority, const char *word, const char *format, va_list args) {
    // A message passes when the stored level is at least its own: at verbosity 1 (level 3) errors
    // are written and warnings (level 4) dropped.
    if (state().level < level) return;
    vlm_log_message(priority, word, format, args);
}

void close_syslog() {
    logger_state &logger = state();
    if (!logger.use_syslog) return;
    closelog();
    logger.use_syslog = false;
    logger.syslog_ident.clear();
}

}  // namespace

extern "C" void vlm_log_message(int priority, const char *word, const char *format, va_list args) {
    logger_state &logger = state();
    int64_t now = time_now();
    char message[message_size];
    // vsnprintf cuts a longer message to message_size - 1 bytes.
    if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';

    if (logger.use_syslog) {
        // The text goes through "%s", so a percent sign inside the message is not read as a
        // format.
        syslog(priority, "%s", message);
        return;
    }
    // The case before vlm_log_init and after vlm_log_reset: bare lines on standard output.
    if (logger.file == nullptr) {
        std::fprintf(stdout, "%s\n", message);
        return;
    }
    char time_text[64];
    format_time(now, time_text, sizeof time_text);
    std::fprintf(logger.file, "[%s] %s[%i] %s: %s\n", time_text,
                 logger.has_program_name ? logger.program_name.c_str() : "(null)", priority, word,
                 message);
    // Flushed per line so the file is current even if the process ends abruptly.
    std::fflush(logger.file);
}

// Each generated function differs only in level, syslog priority and word: info logs at
// LOG_NOTICE, verbose at LOG_INFO, and deep debug shares LOG_DEBUG and the debug word at level 8.
#define VLM_LOG_ENTRY(function, level, priority, word)    \
    extern "C" void function(const char *format, ...) {   \
        va_list args;                                     \
        va_start(args, format);                           \
        write_level(level, priority, word, format, args); \
        va_end(args);                                     \
    }

VLM_LOG_ENTRY(vlm_log_alert, 1, LOG_ALERT, "alert  ")
VLM_LOG_ENTRY(vlm_log_crit, 2, LOG_CRIT, "crit   ")
VLM_LOG_ENTRY(vlm_log_error, 3, LOG_ERR, "error  ")
VLM_LOG_ENTRY(vlm_log_warning, 4, LOG_WARNING, "warning")
VLM_LOG_ENTRY(vlm_log_info, 5, LOG_NOTICE, "msg    ")
VLM_LOG_ENTRY(vlm_log_verbose, 6, LOG_INFO, "verbose")
VLM_LOG_ENTRY(vlm_log_debug, 7, LOG_DEBUG, "debug  ")
VLM_LOG_ENTRY(vlm_log_deep_debug, 8, LOG_DEBUG, "debug  ")

#undef VLM_LOG_ENTRY

extern "C" void vlm_log_verror(const char *format, va_list args) {
    // Same filtering as vlm_log_error for callers that already hold a va_list; the caller still
    // calls va_end.
    write_level(3, LOG_ERR, "error  ", format, args);
}

extern "C" void vlm_fatal_exit(const char *format, ...) {
    // The level can fall below 2 after a negative vlm_log_set_verbosity; then the process aborts
    // without a message.
    if (state().level >= 2) {
        va_list args;
        va_start(args, format);
        vlm_log_message(LOG_CRIT, "fatal  ", format, args);
        va_end(args);
    }
    // abort does not flush stdio: a buffered last word would be lost.
    std::fflush(state().file != nullptr ? state().file : stdout);
    std::abort();
}

extern "C" int vlm_log_facility(const char *facility, int *error) {
    if (facility == nullptr) return LOG_DAEMON;
    std::string_view name(facility);
    for (const facility_entry &entry : facilities) {
        // The length test keeps "LOCAL" from matching "LOCAL0" as a prefix.
        if (entry.name.size() == name.size() &&
            strncasecmp(entry.name.data(), facility, name.size()) == 0) {
            return entry.code;
        }
    }
    if (error != nullptr) *error = kUnknownFacility;
    return LOG_DAEMON;
}

// Closes a log file of our own (never standard error or output), drops the
// program name and leaves syslog.
static void forget_destination(logger_state &logger) {
    // Standard streams are only dropped; a file from vlm_log_init goes through vlm_fclose so the
    // open-file count drops too.
    if (logger.file != nullptr && logger.file != stderr && logger.file != stdout) {
        vlm_fclose(logger.file);
    }
    logger.file = nullptr;
    logger.program_name.clear();
    logger.has_program_name = false;
    close_syslog();
}

extern "C" void vlm_log_init(const char *program_name, int use_syslog, const char *target,
                             unsigned int verbosity) {
    logger_state &logger = state();
    // Clearing first means a repeated call closes the previous file or syslog connection before
    // opening the new one.
    forget_destination(logger);
    // Verbosity 0 gives level 2; verbosity 3 gives level 5, letting info through.
    logger.level = static_cast<int>(verbosity) + 2;

    if (use_syslog) {
        int unknown = 0;
        int facility = vlm_log_facility(target, &unknown);
        // If copying runs out of memory the ident is left empty and openlog gets an empty text.
        if (!vlm::guard_memory(
                [&] { logger.syslog_ident = program_name != nullptr ? program_name : ""; })) {
            logger.syslog_ident.clear();
        }
        // LOG_NDELAY connects at once; a NULL program_name passes NULL to openlog.
        openlog(program_name != nullptr ? logger.syslog_ident.c_str() : nullptr, LOG_NDELAY,
                facility);
        // Set before the messages below so that they already go to syslog.
        logger.use_syslog = true;
        // The warning itself appears only at verbosity 2 or more.
        if (unknown) {
            vlm_log_warning("[%s] syslog facility %s not supported, logging to log_daemon", log_tag,
                            target);
        }
        vlm_log_verbose("[%s] switching log to syslog verbosity %i (log level %i)", log_tag,
                        static_cast<int>(verbosity), static_cast<int>(verbosity) + 2);
        return;
    }

    if (program_name != nullptr) {
        // has_program_name is set only after the copy succeeds, so a failed copy leaves lines
        // stamped "(null)".
        if (!vlm::guard_memory([&] {
                logger.program_name = program_name;
                logger.has_program_name = true;
            })) {
            logger.program_name.clear();
        }
    }
    const char *name = target;
    if (target != nullptr && target[0] != '\0') {
        // Opened through vlm_fopen, so it counts as an open file until forget_destination closes
        // it.
        FILE *file = vlm_fopen(target, nullptr, "a");
        if (file != nullptr) {
            logger.file = file;
            vlm_log_debug("[%s] new logfile %s", log_tag, target);
            return;
        }
        logger.file = stderr;
        vlm_log_warning("[%s] cannot open %s for appending, logging to stderr", log_tag, target);
    } else {
        logger.file = stderr;
        name = "stderr";
    }
    vlm_log_verbose("[%s] switching log to %s verbosity %i (log level %i)", log_tag, name,
                    static_cast<int>(verbosity), static_cast<int>(verbosity) + 2);
}

extern "C" void vlm_log_close(void) {
    // Written while the old destination is still open and only at level 7 or more; the call below
    // then leaves standard error, verbosity 0 and an empty program name.
    vlm_log_debug("[%s] close log", log_tag);
    vlm_log_init("", 0, nullptr, 0);
}

extern "C" void vlm_log_reset(void) {
    logger_state &logger = state();
    forget_destination(logger);
    // Unlike vlm_log_close, no destination is set, so messages go bare to standard output.
    logger.level = 2;
}

extern "C" int vlm_log_verbosity(void) {
    return state().level - 2;
}

extern "C" void vlm_log_set_verbosity(int verbosity) {
    state().level = verbosity + 2;
}

extern "C" int vlm_log_level(void) {
    return state().level;
}
