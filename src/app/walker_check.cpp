#include "app/walker_check.hpp"

namespace brindel {

void WalkerCheck::settings(const WalkerSettings& settings, std::vector<Setting>& out) const {
    const CheckValues& v = settings.checks;
    for (const OptionSpec& o : options()) {
        SettingValue shown = nullptr;
        switch (o.kind) {
        case ValueKind::Flag: shown = v.flag(o.key); break;
        case ValueKind::Whole: shown = setting_or_null(v.number(o.key)); break;
        case ValueKind::Seconds:
            if (const auto t = v.time(o.key)) shown = std::chrono::duration<double>(*t).count();
            break;
        case ValueKind::Percent: shown = setting_or_null(v.decimal(o.key)); break;
        }
        out.push_back({std::string(o.key), std::move(shown)});
    }
}

}  // namespace brindel
