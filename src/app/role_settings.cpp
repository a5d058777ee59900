#include "app/role_settings.hpp"

#include "app/walker_check.hpp"
#include "walker/start_at.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "report/host_id.hpp"
#include "stats/verdict_names.hpp"

namespace brindel {

namespace {

// How the summary shows each kind of setting.
SettingValue shown(const std::string& value) { return value; }
SettingValue shown(std::uint16_t value) { return std::uint64_t{value}; }
SettingValue shown(std::uint64_t value) { return value; }
SettingValue shown(bool value) { return value; }
SettingValue shown(OutputMode mode) { return std::string(to_string(mode)); }
SettingValue shown(ClientMode mode) { return std::string(to_string(mode)); }
template <class T>
SettingValue shown(const std::optional<T>& value) {
    return setting_or_null(value);
}
// A length of time that may be unset is a run's length, in seconds.
SettingValue shown(const std::optional<std::chrono::steady_clock::duration>& value) { return seconds_or_null(value); }
// A length of time that is always set is a deadline, in whole milliseconds.
SettingValue shown(std::chrono::steady_clock::duration value) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(value).count());
}
// A limit in whole seconds.
SettingValue shown(std::chrono::seconds value) { return static_cast<std::uint64_t>(value.count()); }
// A start time in RFC 3339, UTC with milliseconds, or null.
SettingValue shown(const std::optional<std::chrono::system_clock::time_point>& value) {
    return value ? SettingValue(format_start_at(*value)) : SettingValue(nullptr);
}
// A port list as its command-line form, or no text at all when it is empty.
SettingValue shown(const PortList& list) {
    std::vector<std::string> out;
    if (!list.empty()) out.push_back(to_string(list));
    return out;
}

// Expectations per verdict as their command-line forms.
SettingValue shown(const std::vector<VerdictExpectation>& list) {
    std::vector<std::string> out;
    for (const VerdictExpectation& e : list) out.push_back(to_string(e));
    return out;
}

// A range as its command-line form, or null when it is not set.
SettingValue shown(const std::optional<PortRange>& range) {
    return range ? SettingValue(to_string(*range)) : SettingValue(nullptr);
}

// How an Args member becomes the setting: copied when the types agree.
template <class T>
void fill(T& to, const T& from) {
    to = from;
}
void fill(std::optional<std::chrono::steady_clock::duration>& to, const std::optional<std::chrono::milliseconds>& from) {
    if (from) to = *from;
}

// The record that has the member `member`.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
};
template <auto member>
using RecordOf = typename MemberOf<decltype(member)>::Record;

// One setting of a role's record: its key in the summary (empty for one the
// summary leaves out), how it is filled from Args and how the summary shows it.
template <class Record>
struct SettingField {
    std::string_view key;
    void (*fill)(Record&, const Args&);
    SettingValue (*show)(const Record&);
};

// The setting `member`, filled from the Args member `from`.
template <auto member, auto from, class Record = RecordOf<member>>
constexpr SettingField<Record> setting(std::string_view key) {
    return {key, [](Record& r, const Args& a) { fill(r.*member, a.*from); },
            [](const Record& r) { return shown(r.*member); }};
}

// The setting `member`, filled by `fill_it`, for a member that is no copy of one in Args.
template <auto member, class Record = RecordOf<member>>
constexpr SettingField<Record> setting(std::string_view key,
                                       std::type_identity_t<void (*)(Record&, const Args&)> fill_it) {
    return {key, fill_it, [](const Record& r) { return shown(r.*member); }};
}

// A setting the summary leaves out.
template <auto member, auto from, class Record = RecordOf<member>>
constexpr SettingField<Record> unshown() {
    return {{}, [](Record& r, const Args& a) { fill(r.*member, a.*from); }, nullptr};
}

using W = WalkerSettings;
using B = BouncerSettings;

// The walker's settings, in the order of the summary, up to where the
// searches' settings go; the checks' settings follow the middle ones.
constexpr std::array walker_setting_fields{
    setting<&W::target>("target", [](W& s, const Args& a) { s.target = a.target.value_or(""); }),
    setting<&W::base_port, &Args::base_port>("base_port"),
    setting<&W::num_sessions, &Args::num_sessions>("num_sessions"),
    unshown<&W::key, &Args::key>(),
    setting<&W::client_mode, &Args::client_mode>("client_mode"),
    setting<&W::output_mode, &Args::output_mode>("output_mode"),
    setting<&W::interval, &Args::interval>("interval_ms"),
    setting<&W::tag, &Args::tag>("tag"),
    setting<&W::recv_buffer, &Args::recv_buffer>("recv_buffer"),
    setting<&W::send_buffer, &Args::send_buffer>("send_buffer"),
    setting<&W::reply_timeout>("timeout_ms",
                               [](W& s, const Args& a) { s.reply_timeout = std::chrono::milliseconds(a.timeout_ms); }),
    setting<&W::duration, &Args::duration>("duration_s"),
    setting<&W::rate, &Args::rate>("rate"),
    setting<&W::ramp, &Args::ramp>("ramp"),
    setting<&W::max_loss, &Args::max_loss>("max_loss"),
    setting<&W::expect_blocked, &Args::expect_blocked>("expect_blocked"),
    setting<&W::expect_open, &Args::expect_open>("expect_open"),
    setting<&W::summary, &Args::summary>("summary"),
    setting<&W::metrics, &Args::metrics>("metrics"),
    setting<&W::metrics_per_port, &Args::metrics_per_port>("metrics_per_port"),
    setting<&W::max_flow_loss, &Args::max_flow_loss>("max_flow_loss"),
};

// The walker's settings between the searches' and the checks' own.
constexpr std::array walker_middle_fields{
    setting<&W::target_ports, &Args::target_ports>("target_ports"),
    setting<&W::plain_wire, &Args::plain_wire>("plain_wire"),
    unshown<&W::checks, &Args::checks>(),
    setting<&W::adaptive_timeout, &Args::timeout_auto>("timeout_auto"),
};

// The walker's settings after the checks' own: the regression gate's, the start and the final metrics.
constexpr std::array walker_last_fields{
    setting<&W::expect>("expect",
                        [](W& s, const Args& a) {
                            // The command line has read every value already.
                            for (const std::string& text : a.expect) {
                                if (auto e = parse_verdict_expectation(text)) s.expect.push_back(std::move(e.value()));
                            }
                        }),
    setting<&W::baseline, &Args::baseline>("baseline"),
    setting<&W::host_id>("host_id", [](W& s, const Args& a) { s.host_id = a.host_id ? *a.host_id : default_host_id(); }),
    setting<&W::start_at, &Args::start_at>("start_at"),
    setting<&W::metrics_linger>("metrics_linger_ms",
                                [](W& s, const Args& a) {
                                    if (a.metrics_linger) s.metrics_linger = *a.metrics_linger;
                                }),
    setting<&W::metrics_file, &Args::metrics_file>("metrics_file"),
};

// The bouncer's settings, in the order of the summary.
constexpr std::array bouncer_setting_fields{
    setting<&B::listen_address>("listen_address",
                                [](B& s, const Args& a) { s.listen_address = a.target.value_or("0.0.0.0"); }),
    setting<&B::base_port, &Args::base_port>("base_port"),
    setting<&B::num_sessions, &Args::num_sessions>("num_sessions"),
    unshown<&B::key, &Args::key>(),
    setting<&B::output_mode, &Args::output_mode>("output_mode"),
    setting<&B::interval, &Args::interval>("interval_ms"),
    setting<&B::tag, &Args::tag>("tag"),
    setting<&B::recv_buffer, &Args::recv_buffer>("recv_buffer"),
    setting<&B::send_buffer, &Args::send_buffer>("send_buffer"),
    setting<&B::duration, &Args::duration>("duration_s"),
    setting<&B::summary, &Args::summary>("summary"),
    setting<&B::metrics, &Args::metrics>("metrics"),
    setting<&B::metrics_per_port, &Args::metrics_per_port>("metrics_per_port"),
    setting<&B::plain_wire, &Args::plain_wire>("plain_wire"),
    setting<&B::max_held, &Args::max_held>("max_held"),
    setting<&B::max_delay>("max_delay_s", [](B& s, const Args& a) { s.max_delay = std::chrono::seconds(a.max_delay_s); }),
};

template <class Record, std::size_t N>
Record filled(const Args& args, const std::array<SettingField<Record>, N>& fields) {
    Record record;
    for (const SettingField<Record>& f : fields) f.fill(record, args);
    return record;
}

template <class Record, std::size_t N>
void add_shown(const Record& record, const std::array<SettingField<Record>, N>& fields, std::vector<Setting>& out) {
    for (const SettingField<Record>& f : fields) {
        if (f.show != nullptr) out.push_back({std::string(f.key), f.show(record)});
    }
}

template <class Record, std::size_t N>
std::vector<Setting> shown_settings(const Record& record, const std::array<SettingField<Record>, N>& fields) {
    std::vector<Setting> out;
    add_shown(record, fields, out);
    return out;
}

// The settings that the checks and searches at `place` declare, in the order of their list.
void add_check_settings(const WalkerSettings& settings, SettingsPlace place, std::vector<Setting>& out) {
    for (const auto& check : walker_checks()) {
        if (check->place() == place) check->settings(settings, out);
    }
}

}  // namespace

WalkerSettings walker_settings(const Args& args) {
    WalkerSettings settings = filled(args, walker_setting_fields);
    for (const auto& f : walker_middle_fields) f.fill(settings, args);
    for (const auto& f : walker_last_fields) f.fill(settings, args);
    return settings;
}

BouncerSettings bouncer_settings(const Args& args) { return filled(args, bouncer_setting_fields); }

std::vector<Setting> summary_settings(const WalkerSettings& settings) {
    std::vector<Setting> out = shown_settings(settings, walker_setting_fields);
    add_check_settings(settings, SettingsPlace::Searches, out);
    add_shown(settings, walker_middle_fields, out);
    add_check_settings(settings, SettingsPlace::Checks, out);
    add_shown(settings, walker_last_fields, out);
    return out;
}

std::vector<Setting> summary_settings(const BouncerSettings& settings) {
    return shown_settings(settings, bouncer_setting_fields);
}

}  // namespace brindel
