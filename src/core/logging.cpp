/*
 * Sets up spdlog output and hands out named loggers. init_logging builds one stdout sink, a UTC
 * pattern with a padded upper-case level, and the level filter from SPDLOG_LEVEL. The filter is
 * validated first, and a bad value turns logging off. logger() then creates each target's logger
 * once, on that shared sink, under a mutex. A logger created before init_logging runs gets its own
 * colourless sink instead.
 */
#include "core/logging.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "core/env.hpp"

namespace vantrel {
namespace {

// Level names in capitals, right-aligned to five characters.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Indexed by the spdlog level value, trace through off; the three shorter names are padded
        // to five characters with leading spaces.
        static constexpr std::array<std::string_view, 7> names{"TRACE", "DEBUG", " INFO", " WARN",
                                                               "ERROR", "CRITICAL", "OFF"};
        auto name = names[static_cast<std::size_t>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// Matches only the exact lower-case names listed; callers lower-case the text first.
bool is_level_name(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names{"trace", "debug", "info",     "warn", "warning",
                                                           "err",   "error", "critical", "off"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view spaces = " \n\r\t";
    auto first = s.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    // Strips spaces, CR, LF and tab at both ends; text made only of these gives an empty view.
    return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

// spdlog's own loader skips unknown level names without a word; check the directives ("level" or
// "target=level", comma-separated, read as that loader reads them: blanks trimmed, level names in any
// case, empty items skipped) first so the user learns why nothing is logged.
bool directives_parse(std::string_view text) {
    // Each comma-separated item is checked in turn. For "vantrel=DEBUG, ,info" the first item
    // yields "debug", the blank item is skipped and "info" passes, so the result is true. Any
    // unknown level, such as "x=verbose", fails the whole string at once.
    while (true) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        if (!trim(item).empty()) {
            auto eq = item.find('=');
            // The level is everything after the first '='; an item without '=' is taken as a bare
            // level. Only ASCII letters are lowered.
            auto level = std::string(trim(eq == std::string_view::npos ? item : item.substr(eq + 1)));
            for (char& c : level)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!is_level_name(level)) return false;
        }
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// Set by init_logging and read by logger(); it stays null until init_logging runs.
std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt>& shared_sink() {
    static std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> sink;
    return sink;
}

std::mutex& logger_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void init_logging() {
    const char* no_color = std::getenv("NO_COLOR");
    // Colour stays on when NO_COLOR is unset or empty.
    bool colour = no_color == nullptr || *no_color == '\0';
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    shared_sink() = sink;

    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The custom '*' flag prints the level name, and %^ and %$ wrap it in the sink's level colour.
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    spdlog::set_formatter(std::move(formatter));
    spdlog::set_level(spdlog::level::info);
    // Flushing on the lowest level writes each message out as soon as it is logged.
    spdlog::flush_on(spdlog::level::trace);

    if (const char* raw = std::getenv("SPDLOG_LEVEL"); raw != nullptr) {
        std::string_view text(raw);
        // Text that fails the UTF-8 check is ignored with a note on stderr, so the INFO level set
        // above stays in force.
        if (!is_valid_utf8(text)) {
            std::fputs("SPDLOG_LEVEL is not valid UTF-8; logging at INFO\n", stderr);
        } else if (!directives_parse(text)) {
            std::fprintf(stderr, "SPDLOG_LEVEL \"%s\" does not parse; logging is off\n", raw);
            spdlog::set_level(spdlog::level::off);
        } else {
            spdlog::cfg::helpers::load_levels(std::string(text));
        }
    }
}

spdlog::logger& logger(std::string_view target) {
    // Holding the lock across the lookup and the creation makes sure each name is created and
    // registered only once when threads race.
    std::lock_guard lock(logger_mutex());
    std::string name(target);
    if (auto existing = spdlog::get(name)) return *existing;
    auto sink = shared_sink();
    // Without init_logging there is no shared sink, so the logger gets a fresh sink with colour
    // off.
    if (!sink) sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::never);
    auto created = std::make_shared<spdlog::logger>(name, sink);
    spdlog::initialize_logger(created);  // applies the filter's level for this name and registers it
    return *created;
}

}  // namespace vantrel
