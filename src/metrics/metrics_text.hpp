#pragma once
// The Prometheus text exposition format, version 0.0.4: metric families with
// their # HELP and # TYPE lines and their samples, appended to a string the
// caller owns so that every scrape reuses one buffer. It knows nothing of HTTP
// (see metrics_server.hpp) nor of where the numbers come from.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace brindel {

// One label of a sample. The name is written as given (it is the program's
// own constant); the value is escaped, and any bytes that are not UTF-8 in it
// are replaced, since a scraper rejects the whole page for one such byte.
struct MetricLabel {
    std::string_view name;
    std::string_view value;
};

// The labels of one sample, borrowed for the length of one call.
class MetricLabels {
public:
    MetricLabels() = default;
    MetricLabels(std::initializer_list<MetricLabel> labels) : labels_(labels.begin(), labels.size()) {}
    // From an array, a std::array, a vector or a span of labels.
    template <class R>
        requires std::is_convertible_v<const R&, std::span<const MetricLabel>>
    MetricLabels(const R& labels) : labels_(labels) {}

    auto begin() const { return labels_.begin(); }
    auto end() const { return labels_.end(); }
    bool empty() const { return labels_.empty(); }

private:
    std::span<const MetricLabel> labels_;
};

// A sample's value: integers are written as integers, other numbers as
// Prometheus's own libraries write them (the shortest digits that read back
// to the same double, 0.0005 or 1e+06), infinities as +Inf and -Inf, NaN as NaN.
class MetricValue {
public:
    template <class N>
        requires(std::is_integral_v<N> && std::is_unsigned_v<N> && !std::is_same_v<N, bool>)
    MetricValue(N v) : kind_(Kind::Unsigned), unsigned_(v) {}
    template <class N>
        requires(std::is_integral_v<N> && std::is_signed_v<N>)
    MetricValue(N v) : kind_(Kind::Signed), signed_(v) {}
    template <class N>
        requires std::is_floating_point_v<N>
    MetricValue(N v) : kind_(Kind::Double), double_(static_cast<double>(v)) {}

    // Appends the value as the exposition format writes it.
    void append_to(std::string& out) const;

private:
    enum class Kind { Unsigned, Signed, Double };
    Kind kind_;
    union {
        std::uint64_t unsigned_;
        std::int64_t signed_;
        double double_;
    };
};

// One labelled histogram: counts[i] observations fell into the bucket ending
// at upper_bounds[i] (and above the bound before it); counts past the last
// bound are the observations above every bound. The bounds are finite and
// ascending. The writer turns the counts into cumulative buckets.
struct HistogramValue {
    std::span<const double> upper_bounds;
    std::span<const std::uint64_t> counts;
    double sum = 0;
};

// Writes families one after the other into `out`: open a family, then write
// its samples, then open the next. Names of metrics and labels are the
// caller's constants and are not checked here.
class MetricsWriter {
public:
    // Appends to `out`, which must outlive the writer; nothing is cleared.
    explicit MetricsWriter(std::string& out) : out_(out) {}

    // Opens a counter family; "_total" is added to `name` when it does not end with it.
    void counter_family(std::string_view name, std::string_view help);
    // Opens a gauge family.
    void gauge_family(std::string_view name, std::string_view help);
    // Opens a histogram family; its samples are named name_bucket, name_sum and name_count.
    void histogram_family(std::string_view name, std::string_view help);

    // Appends one sample of the open counter or gauge family.
    void sample(MetricLabels labels, MetricValue value);
    // Appends one labelled histogram of the open histogram family: a
    // cumulative _bucket line per bound and one for le="+Inf", then _sum and _count.
    void histogram(MetricLabels labels, const HistogramValue& value);

private:
    enum class Type { None, Counter, Gauge, Histogram };
    void open(std::string_view name, std::string_view suffix, Type type, std::string_view help);
    void line(std::string_view suffix, MetricLabels labels, const MetricLabel* extra, MetricValue value);

    std::string& out_;
    std::string_view name_;
    std::string_view name_suffix_;  // "_total" when the writer added it to a counter's name
    Type type_ = Type::None;
};

}  // namespace brindel
