/*
 * Reads atomic counter records into plain reports and adds or subtracts those reports. Each public
 * function hands its record's field table to a shared template, which handles just the entries
 * with a counter, so the table decides what is loaded, summed and subtracted. Members without a
 * counter, such as interval_ms, keep their defaults in a new report and stay untouched in the
 * total of an add.
 */
#include "stats/counters.hpp"

namespace brindel {

namespace {

// Each load is atomic by itself, but a report read while counting goes on may mix moments between
// its fields.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

template <class Field, std::size_t N>
typename Field::Report load_counts(const typename Field::Counters& record, const std::array<Field, N>& fields) {
    typename Field::Report r;
    for (const Field& f : fields) {
        if (f.counter != nullptr) r.*f.number = read(record.*f.counter);
    }
    return r;
}

template <class Field, std::size_t N>
void add_counts(typename Field::Report& total, const typename Field::Report& r, const std::array<Field, N>& fields) {
    for (const Field& f : fields) {
        if (f.counter != nullptr) total.*f.number += r.*f.number;
    }
}

template <class Field, std::size_t N>
typename Field::Report difference_of(const typename Field::Report& a, const typename Field::Report& b,
                                     const std::array<Field, N>& fields) {
    typename Field::Report r;
    for (const Field& f : fields) {
        // Unsigned subtraction wraps: 5 - 3 gives 2, but 3 - 5 gives 2^64 - 2, so a should be the
        // later reading.
        if (f.counter != nullptr) r.*f.number = a.*f.number - b.*f.number;
    }
    return r;
}

template <class Report, class Counters>
Report sum_of(const std::vector<std::shared_ptr<Counters>>& records) {
    Report total;
    // The report type picks the add overload and with it the table; the pointer is dereferenced,
    // so it must not be null.
    for (const auto& record : records) add(total, record->load());
    return total;
}

}  // namespace

void add(WalkerReport& total, const WalkerReport& r) { add_counts(total, r, walker_fields); }

void add(BouncerReport& total, const BouncerReport& r) { add_counts(total, r, bouncer_fields); }

WalkerReport WalkerCounters::load() const { return load_counts(*this, walker_fields); }

BouncerReport BouncerCounters::load() const { return load_counts(*this, bouncer_fields); }

WalkerReport sum(const std::vector<std::shared_ptr<WalkerCounters>>& records) {
    return sum_of<WalkerReport>(records);
}

BouncerReport sum(const std::vector<std::shared_ptr<BouncerCounters>>& records) {
    return sum_of<BouncerReport>(records);
}

WalkerReport difference(const WalkerReport& a, const WalkerReport& b) { return difference_of(a, b, walker_fields); }

BouncerReport difference(const BouncerReport& a, const BouncerReport& b) {
    return difference_of(a, b, bouncer_fields);
}

}  // namespace brindel
