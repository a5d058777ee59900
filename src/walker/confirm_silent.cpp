#include "walker/confirm_silent.hpp"

#include <algorithm>
#include <utility>

namespace brindel {

ConfirmSilent::ConfirmSilent(std::vector<std::uint16_t> ports, const ConfirmSettings& settings,
                             Clock::time_point start)
    : ports_(std::move(ports)),
      outcomes_(ports_.size()),
      icmp_(ports_.size()),
      track_(ports_.size()),
      settings_(settings),
      end_(start + settings.limit),
      // The walk's last errors may have spent the host's tokens.
      ready_at_(start + settings.spacing) {
    for (ConfirmOutcome& o : outcomes_) o.asked = true;
}

std::ptrdiff_t ConfirmSilent::find(std::uint16_t port) const {
    const auto it = std::lower_bound(ports_.begin(), ports_.end(), port);
    return it != ports_.end() && *it == port ? it - ports_.begin() : -1;
}

void ConfirmSilent::finish(std::size_t i) {
    outcomes_[i].finished = true;
    ++finished_;
}

void ConfirmSilent::settle_batch() {
    for (const std::size_t i : batch_) {
        Track& t = track_[i];
        ConfirmOutcome& o = outcomes_[i];
        t.in_batch = false;
        if (t.refused) {
            ++o.unreachable;
            ++rejected_;
            finish(i);
        } else if (t.replied) {
            ++o.rcvd;
            finish(i);
        } else {
            ++o.lost;
            if (errors_in_batch_ == 0) ++t.silent_tries;
            if (t.silent_tries >= settings_.tries || o.sent >= settings_.most_tries) finish(i);
        }
    }
    batch_.clear();
    errors_in_batch_ = 0;
}

ConfirmSilent::Step ConfirmSilent::next(Clock::time_point now) {
    if (!batch_.empty()) settle_batch();
    if (finished_ == ports_.size()) return {{}, now, true};
    if (now + settings_.wait > end_) {
        cut_short_ = true;
        return {{}, now, true};
    }
    if (now < ready_at_) return {{}, std::min(ready_at_, end_), false};
    Step step;
    Clock::time_point earliest = Clock::time_point::max();
    const std::size_t n = ports_.size();
    const std::size_t first = cursor_;
    for (std::size_t k = 0; k < n && batch_.size() < settings_.batch; ++k) {
        const std::size_t i = (first + k) % n;
        Track& t = track_[i];
        if (outcomes_[i].finished) continue;
        const bool tried = outcomes_[i].sent > 0;
        if (tried && now - t.last_try < settings_.spacing) {
            earliest = std::min(earliest, t.last_try + settings_.spacing);
            continue;
        }
        t.in_batch = true;
        t.replied = t.refused = false;
        t.last_try = now;
        ++outcomes_[i].sent;
        batch_.push_back(i);
        step.send.push_back(ports_[i]);
        cursor_ = (i + 1) % n;
    }
    if (batch_.empty()) {
        step.until = std::min(earliest, end_);
        return step;
    }
    step.until = now + settings_.wait;
    return step;
}

void ConfirmSilent::on_reply(std::uint16_t port) {
    const std::ptrdiff_t i = find(port);
    if (i < 0) return;
    Track& t = track_[static_cast<std::size_t>(i)];
    if (t.in_batch && !t.refused) t.replied = true;
}

// Every error spends a token of the host's, whichever tracer it is for, so
// each one delays the next batch and leaves the silence of this one unproven.
void ConfirmSilent::on_icmp(std::uint16_t port, const IcmpDetail& icmp, Clock::time_point now) {
    ++errors_in_batch_;
    ready_at_ = std::max(ready_at_, now + settings_.spacing);
    const std::ptrdiff_t i = find(port);
    if (i < 0) return;
    Track& t = track_[static_cast<std::size_t>(i)];
    if (!t.in_batch || t.replied || t.refused) return;
    t.refused = true;
    icmp_[static_cast<std::size_t>(i)] = icmp;
}

std::vector<std::uint16_t> silent_ports(std::span<const PortOutcome> ports) {
    std::vector<std::uint16_t> out;
    for (const PortOutcome& p : ports) {
        if (classify_port(p) == Verdict::Dropped) out.push_back(p.port);
    }
    return out;
}

ConfirmTotals totals_of(const ConfirmSilent& confirm, Clock::duration limit, Clock::duration elapsed) {
    ConfirmTotals t;
    t.ports = confirm.ports().size();
    t.settled = confirm.finished();
    t.rejected = confirm.rejected();
    for (const ConfirmOutcome& o : confirm.outcomes()) {
        t.sent += o.sent;
        t.rcvd += o.rcvd;
        t.unreachable += o.unreachable;
        t.lost += o.lost;
    }
    t.cut_short = confirm.cut_short();
    t.limit_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    t.elapsed_s = std::chrono::duration<double>(elapsed).count();
    return t;
}

void record_confirmation(const ConfirmSilent& confirm, std::span<PortOutcome> ports) {
    const std::span<const std::uint16_t> asked = confirm.ports();
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto it = std::lower_bound(ports.begin(), ports.end(), asked[i],
                                         [](const PortOutcome& p, std::uint16_t n) { return p.port < n; });
        if (it == ports.end() || it->port != asked[i]) continue;
        it->confirm = confirm.outcomes()[i];
        if (!it->icmp && confirm.icmp(i)) it->icmp = confirm.icmp(i);
    }
}

}  // namespace brindel
