#include "ezpl/job.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/units.hpp"

namespace vantrel::ezpl {
namespace {

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

std::atomic<detail::ClockSource> g_clock{&system_now};

}  // namespace

std::uint32_t dots(double mm, std::uint32_t dpi) { return mm_to_dots(mm, dpi); }

std::int32_t offset_dots(double mm, std::uint32_t dpi) { return mm_to_dots<std::int32_t>(mm, dpi); }

std::uint32_t pos(double mm, std::int32_t offset, std::uint32_t dpi) {
    // Summed in 32 bits with wrap-around, read back as signed: only absurd sizes ever wrap.
    auto sum = static_cast<std::int32_t>(dots(mm, dpi) + static_cast<std::uint32_t>(offset));
    return sum <= 0 ? 0 : static_cast<std::uint32_t>(sum);
}

std::uint32_t whole(double value) { return saturate<std::uint32_t>(std::trunc(value)); }

std::uint32_t thickness(double stroke_mm, std::uint32_t dpi) { return std::max(dots(stroke_mm, dpi), 1u); }

bool is_set(const std::optional<std::string>& value, std::string_view want) { return value && *value == want; }

std::string replace_variables(std::string_view text, const Variables& variables) {
    return VariableSubstitution(variables).apply(text);
}

VariableSubstitution::VariableSubstitution(const Variables& variables) : variables_(variables) {
    // Bucket by bucket: the nodes of different buckets are fetched independently, which a walk along
    // the one node list of a large map is not.
    for (std::size_t bucket = 0; bucket < variables.bucket_count(); ++bucket) {
        for (auto it = variables.begin(bucket); it != variables.end(bucket); ++it) {
            const auto& key = it->first;
            if (key.size() >= key_lengths_.size()) key_lengths_.resize(key.size() + 1);
            key_lengths_[key.size()] = true;
            if (key.find("}}") != std::string::npos || key.ends_with('}')) {
                has_odd_keys_ = true;
                longest_odd_key_ = std::max(longest_odd_key_, key.size());
            }
        }
    }
    if (!key_lengths_.empty()) longest_key_ = key_lengths_.size() - 1;
}

// The text lives as a linked list of pieces that point into the input and into the values, so a
// replacement costs its own size, not the text's. A found placeholder is remembered by the piece that
// starts at its first byte (the text is split there); splitting never moves a piece's first byte, and
// replacing drops whole pieces, so such an anchor is still valid later exactly when its piece is live
// and the text from there still reads as the placeholder.
class VariableSubstitution::Pass {
public:
    Pass(VariableSubstitution& owner, std::string_view text) : owner_(owner) { build(text); }

    std::string run() {
        if (swept_) return std::move(owned_);
        std::vector<std::uint32_t> sites;
        for (;;) {
            const Entry* entry = nullptr;
            if (next_initial_ < initial_.size()) entry = initial_[next_initial_].entry;
            if (!later_.empty() && (entry == nullptr || by_key_ascending(later_.top(), initial_[next_initial_])))
                entry = later_.top().entry;
            if (entry == nullptr) break;
            sites.clear();
            for (; next_initial_ < initial_.size() && initial_[next_initial_].entry == entry; ++next_initial_)
                sites.push_back(initial_[next_initial_].piece);
            for (; !later_.empty() && later_.top().entry == entry; later_.pop()) sites.push_back(later_.top().piece);
            apply_entry(*entry, sites);
        }
        return text();
    }

private:
    using Entry = Variables::value_type;

    struct Piece {
        const char* data;
        std::uint32_t size;
        std::uint32_t prev;  // kDead once the piece was replaced
        std::uint32_t next;
    };

    struct Anchor {
        std::uint64_t order;  // the key's first eight bytes, big-endian: most comparisons end there
        const Entry* entry;
        std::uint32_t piece;
    };

    static Anchor anchor(const Entry* entry, std::uint32_t piece) {
        std::uint64_t order = 0;
        const auto& key = entry->first;
        for (std::size_t i = 0; i < 8; ++i) order = order << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
        return {order, entry, piece};
    }

    static bool by_key_ascending(const Anchor& a, const Anchor& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.entry != b.entry && a.entry->first < b.entry->first;
    }
    struct LaterKeyFirst {
        bool operator()(const Anchor& a, const Anchor& b) const { return by_key_ascending(b, a); }
    };

    static constexpr std::uint32_t kHead = 0;
    static constexpr std::uint32_t kTail = 1;
    static constexpr std::uint32_t kDead = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    static constexpr std::size_t kSweepSites = 1024;
    static constexpr std::size_t kSweepBytesPerSite = 32;

    // Calls `found(start, entry)` for every placeholder of a key that starts before `end` in `buffer`,
    // in order of `start`. A key without "}}" that does not end in '}' is closed by the first "}}"
    // after the opening "{{"; only the odd keys need later ones. The map is searched in batches, so
    // that its cache misses overlap.
    template <class Found>
    void scan(std::string_view buffer, std::size_t end, Found&& found) {
        candidates_.clear();
        crowded_ = false;
        std::size_t close = buffer.find("}}", 2);
        std::size_t previous_close = std::string_view::npos;
        for (auto s = buffer.find("{{"); s < end; s = buffer.find("{{", s + 1)) {
            const std::size_t key_at = s + 2;
            if (close < key_at) close = buffer.find("}}", key_at);
            if (close != std::string_view::npos && close == previous_close) crowded_ = true;
            previous_close = close;
            std::size_t limit = owner_.longest_key_;
            for (auto e = close; e != std::string_view::npos && e - key_at <= limit; e = buffer.find("}}", e + 1)) {
                if (owner_.key_lengths_[e - key_at]) candidates_.push_back({s, e - key_at});
                if (!owner_.has_odd_keys_) break;
                limit = owner_.longest_odd_key_;
            }
        }
        for (const auto& candidate : candidates_) {
            const auto key = buffer.substr(candidate.start + 2, candidate.length);
            // Placeholders that values bring in tend to repeat one key: skip the hashing then.
            if (last_found_ == nullptr || last_found_->first != key) {
                scratch_.assign(key);
                auto it = owner_.variables_.find(scratch_);
                if (it == owner_.variables_.end()) continue;
                last_found_ = &*it;
            }
            found(candidate.start, last_found_);
        }
    }

    std::uint32_t add_piece(const char* data, std::size_t size, std::uint32_t after) {
        auto id = static_cast<std::uint32_t>(pieces_.size());
        const std::uint32_t before = pieces_[after].next;
        pieces_.push_back({data, static_cast<std::uint32_t>(size), after, before});
        pieces_[after].next = id;
        pieces_[before].prev = id;
        return id;
    }

    // Links `size` bytes after piece `after`, in pieces of at most kMaxPiece bytes; returns the last.
    std::uint32_t add_pieces(const char* data, std::size_t size, std::uint32_t after) {
        for (std::size_t at = 0; at < size; at += kMaxPiece) after = add_piece(data + at, std::min(kMaxPiece, size - at), after);
        return after;
    }

    // Pieces for `text` and anchors for the placeholders in it of keys after the current one.
    void build(std::string_view text) {
        pieces_.clear();
        initial_.clear();
        later_ = {};
        pieces_.push_back({nullptr, 0, kDead, kTail});  // head
        pieces_.push_back({nullptr, 0, kHead, kDead});  // tail
        length_ = text.size();
        // A placeholder takes at least four bytes; reserving untouched memory costs nothing.
        candidates_.reserve(text.size() / 4);
        std::vector<std::size_t> starts;
        starts.reserve(text.size() / 4);
        initial_.reserve(text.size() / 4);
        scan(text, text.size(), [&](std::size_t start, const Entry* entry) {
            if (current_ != nullptr && entry->first <= current_->first) return;
            starts.push_back(start);
            initial_.push_back(anchor(entry, 0));
        });
        if (current_ == nullptr && single_sweep(text, starts)) return;
        // One piece per distinct start and one before the first; a replacement adds at most one more.
        pieces_.reserve(2 * starts.size() + 3);
        std::size_t at = 0;
        std::uint32_t last = kHead;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (starts[i] != at) last = add_pieces(text.data() + at, starts[i] - at, last), at = starts[i];
            initial_[i].piece = static_cast<std::uint32_t>(pieces_.size());
        }
        add_pieces(text.data() + at, text.size() - at, last);
        if (!std::is_sorted(initial_.begin(), initial_.end(), by_key_ascending))
            std::sort(initial_.begin(), initial_.end(), by_key_ascending);
        next_initial_ = 0;
    }

    // When no replacement can form or break a placeholder, the order of the keys does not matter and
    // one sweep in text order gives the same text: every key is closed by the first "}}", no two
    // openers share a closer (so placeholders are disjoint and no opener reaches across a value), no
    // value holds a brace, and the allowance takes all the growth. The common case, and the cheap one.
    bool single_sweep(std::string_view text, const std::vector<std::size_t>& starts) {
        if (owner_.has_odd_keys_ || crowded_) return false;
        std::size_t growth = 0, out_size = text.size();
        for (const auto& anchor : initial_) {
            const auto& [key, value] = *anchor.entry;
            if (value.find_first_of("{}") != std::string::npos) return false;
            out_size = out_size - key.size() - 4 + value.size();
            if (value.size() > key.size() + 4) growth += value.size() - key.size() - 4;
        }
        if (growth > owner_.growth_left_) return false;
        owner_.growth_left_ -= growth;
        owned_.clear();
        owned_.reserve(out_size);
        std::size_t at = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const auto& [key, value] = *initial_[i].entry;
            owned_.append(text, at, starts[i] - at).append(value);
            at = starts[i] + key.size() + 4;
        }
        owned_.append(text, at);
        swept_ = true;
        return true;
    }

    bool live(std::uint32_t piece) const { return pieces_[piece].prev != kDead; }

    bool reads(std::uint32_t piece, std::string_view want) const {
        for (std::size_t at = 0; at < want.size(); piece = pieces_[piece].next) {
            if (piece == kTail) return false;
            const auto n = std::min<std::size_t>(pieces_[piece].size, want.size() - at);
            if (std::memcmp(pieces_[piece].data, want.data() + at, n) != 0) return false;
            at += n;
        }
        return true;
    }

    // Makes the byte `offset` bytes into `piece` the first of a piece and returns that piece.
    std::uint32_t piece_at(std::uint32_t piece, std::size_t offset) {
        while (piece != kTail && offset >= pieces_[piece].size) offset -= pieces_[piece].size, piece = pieces_[piece].next;
        if (offset == 0) return piece;
        auto& p = pieces_[piece];
        const auto rest = p.size - offset;
        const auto* data = p.data + offset;
        p.size = static_cast<std::uint32_t>(offset);
        return add_piece(data, rest, piece);
    }

    // Placeholders of one key may overlap only when the placeholder begins as it ends; the key then
    // holds "}}" or ends in '}'.
    static bool may_overlap(std::string_view placeholder) {
        const auto key = placeholder.substr(2, placeholder.size() - 4);
        if (key.find("}}") == std::string_view::npos && !key.ends_with('}')) return false;
        for (std::size_t shift = 1; shift < placeholder.size(); ++shift)
            if (placeholder.substr(shift) == placeholder.substr(0, placeholder.size() - shift)) return true;
        return false;
    }

    // Of overlapping occurrences, keeps those a left-to-right search without overlap finds.
    void drop_overlaps(std::vector<std::uint32_t>& sites, std::size_t length) {
        const std::unordered_set<std::uint32_t> all(sites.begin(), sites.end());
        std::unordered_set<std::uint32_t> inner;  // starting inside another occurrence
        for (auto site : sites) {
            std::size_t at = pieces_[site].size;
            for (auto p = pieces_[site].next; p != kTail && at < length; at += pieces_[p].size, p = pieces_[p].next)
                if (all.contains(p)) inner.insert(p);
        }
        std::vector<std::uint32_t> kept;
        for (auto head : sites) {
            if (inner.contains(head)) continue;
            kept.push_back(head);
            std::size_t taken_end = length, reach = length, at = pieces_[head].size;
            for (auto p = pieces_[head].next; p != kTail && at < reach; at += pieces_[p].size, p = pieces_[p].next) {
                if (!all.contains(p)) continue;
                if (at >= taken_end) kept.push_back(p), taken_end = at + length;
                reach = std::max(reach, at + length);
            }
        }
        sites.swap(kept);
    }

    void apply_entry(const Entry& entry, std::vector<std::uint32_t>& sites) {
        placeholder_.assign("{{").append(entry.first).append("}}");
        // A key that fills much of the text is cheaper to replace in one sweep over a flat copy, which
        // is then searched anew; each sweep costs less than the replacements it saves.
        if (sites.size() >= kSweepSites && sites.size() * kSweepBytesPerSite >= length_) return sweep(entry);

        if (!std::is_sorted(sites.begin(), sites.end())) std::sort(sites.begin(), sites.end());
        sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
        std::erase_if(sites, [&](auto site) { return !live(site) || !reads(site, placeholder_); });
        if (sites.size() > 1 && may_overlap(placeholder_)) drop_overlaps(sites, placeholder_.size());
        if (sites.empty() || !within_allowance(entry, sites.size())) return;
        current_ = &entry;
        for (auto site : sites) replace(site, entry.second);
    }

    // Takes the growth of `count` replacements by the entry's value from the allowance, or logs (once
    // per generator call) that the entry is not applied.
    bool within_allowance(const Entry& entry, std::size_t count) {
        const auto& value = entry.second;
        if (value.size() <= placeholder_.size()) return true;
        const auto each = value.size() - placeholder_.size();
        if (count > owner_.growth_left_ / each) {
            if (!std::exchange(owner_.warned_, true))
                logger("vantrel::ezpl::job")
                    .warn("Variable '{}' not applied: its values would grow the job past the {} MiB allowed for "
                          "substitution",
                          entry.first, kMaxSubstitutionGrowth >> 20);
            return false;
        }
        owner_.growth_left_ -= count * each;
        return true;
    }

    void sweep(const Entry& entry) {
        std::string flat = text();
        std::size_t count = 0;
        for (auto at = flat.find(placeholder_); at != std::string::npos; at = flat.find(placeholder_, at + placeholder_.size()))
            ++count;
        if (count == 0 || !within_allowance(entry, count)) return;
        current_ = &entry;
        std::string out;
        out.reserve(length_ - count * placeholder_.size() + count * entry.second.size());
        std::size_t from = 0;
        for (auto at = flat.find(placeholder_); at != std::string::npos; at = flat.find(placeholder_, from)) {
            out.append(flat, from, at - from).append(entry.second);
            from = at + placeholder_.size();
        }
        out.append(flat, from);
        owned_ = std::move(out);
        build(owned_);
    }

    // The site's piece takes the value's first bytes (or dies with the placeholder when the value is
    // empty); an anchor left on it still holds, as anchors are checked against the text when used.
    void replace(std::uint32_t site, std::string_view value) {
        const std::uint32_t before = pieces_[site].prev;
        const std::uint32_t after = piece_at(site, placeholder_.size());
        const std::uint32_t first_dead = value.empty() ? site : pieces_[site].next;
        for (auto p = first_dead; p != after;) {
            const auto next = pieces_[p].next;
            pieces_[p].prev = kDead;
            p = next;
        }
        if (value.empty()) {
            pieces_[before].next = after;
            pieces_[after].prev = before;
        } else {
            const auto head = std::min(kMaxPiece, value.size());
            pieces_[site].data = value.data();
            pieces_[site].size = static_cast<std::uint32_t>(head);
            pieces_[site].next = after;
            pieces_[after].prev = site;
            add_pieces(value.data() + head, value.size() - head, site);
        }
        length_ = length_ - placeholder_.size() + value.size();
        find_formed(before, after);
    }

    // Registers the placeholders of later keys that the replacement between `before` and `after` formed:
    // those overlapping the value, or spanning the seam when the value is empty. None is longer than
    // the longest key plus its braces, and one of a key without "}}" does not reach across a "}}".
    void find_formed(std::uint32_t before, std::uint32_t after) {
        const std::size_t reach = owner_.longest_key_ + 3;
        const std::size_t odd_reach = owner_.has_odd_keys_ ? owner_.longest_odd_key_ + 3 : 0;

        // Bytes before the value, gathered backwards.
        left_.clear();
        std::size_t left_limit = reach;
        for (auto p = before; p != kHead && left_.size() < left_limit; p = pieces_[p].prev) {
            const auto& piece = pieces_[p];
            for (auto i = piece.size; i-- > 0 && left_.size() < left_limit;) {
                left_.push_back(piece.data[i]);
                const auto n = left_.size();
                if (n >= 2 && left_[n - 1] == '}' && left_[n - 2] == '}') left_limit = std::min(left_limit, std::max(n, odd_reach));
            }
        }
        buffer_.assign(left_.rbegin(), left_.rend());
        const std::size_t seam = buffer_.size();
        const std::uint32_t first = pieces_[before].next;  // the value's first piece, or `after`
        for (auto p = first; p != after; p = pieces_[p].next) buffer_.append(pieces_[p].data, pieces_[p].size);
        const std::size_t value_end = buffer_.size();

        // Bytes after it, up to the first "}}" that ends past the value (or further for odd keys).
        std::size_t right_limit = value_end + reach;
        for (auto p = after; p != kTail && buffer_.size() < right_limit; p = pieces_[p].next) {
            const auto& piece = pieces_[p];
            for (std::uint32_t i = 0; i < piece.size && buffer_.size() < right_limit; ++i) {
                buffer_.push_back(piece.data[i]);
                const auto n = buffer_.size();
                if (n >= value_end + 1 && n >= 2 && buffer_[n - 1] == '}' && buffer_[n - 2] == '}')
                    right_limit = std::min(right_limit, std::max(n, value_end + odd_reach));
            }
        }

        scan(buffer_, value_end, [&](std::size_t start, const Entry* entry) {
            if (start + entry->first.size() + 4 <= seam || entry->first <= current_->first) return;
            later_.push(anchor(entry, locate(start, seam, first)));
        });
    }

    // The piece that starts at buffer position `at` of the last find_formed, split off if needed.
    std::uint32_t locate(std::size_t at, std::size_t seam, std::uint32_t first) {
        if (at >= seam) return piece_at(first, at - seam);
        // Back from the seam; an earlier call may have split the pieces before it.
        std::size_t back = seam - at;
        auto p = pieces_[first].prev;
        while (back > pieces_[p].size) back -= pieces_[p].size, p = pieces_[p].prev;
        return piece_at(p, pieces_[p].size - back);
    }

    std::string text() const {
        std::string out;
        out.reserve(length_);
        for (auto p = pieces_[kHead].next; p != kTail; p = pieces_[p].next) out.append(pieces_[p].data, pieces_[p].size);
        return out;
    }

    VariableSubstitution& owner_;
    std::string owned_;  // the text of the last sweep, which the pieces then point into
    bool swept_ = false;  // owned_ is the result
    bool crowded_ = false;  // the last scan saw two openers closed by the same "}}"
    std::vector<Piece> pieces_;
    std::vector<Anchor> initial_;  // found by the last build, sorted by key
    std::size_t next_initial_ = 0;
    std::priority_queue<Anchor, std::vector<Anchor>, LaterKeyFirst> later_;  // found after replacements
    const Entry* current_ = nullptr;
    const Entry* last_found_ = nullptr;
    std::size_t length_ = 0;
    struct Candidate {
        std::size_t start;
        std::size_t length;
    };
    std::vector<Candidate> candidates_;
    std::string placeholder_;
    std::string scratch_;
    std::string left_;
    std::string buffer_;
};

std::string VariableSubstitution::apply(std::string_view text) {
    // Without "{{" no placeholder can match, and no substitution can bring one in.
    if (variables_.empty() || text.find("{{") == std::string_view::npos) return std::string(text);
    return Pass(*this, text).run();
}

std::string BitmapNamer::next(char prefix) {
    auto stamp = detail::millisecond_stamp(g_clock.load(std::memory_order_relaxed)());
    auto name = fmt::format("{}{}_{}", prefix, stamp, counter_);
    ++counter_;
    return name;
}

namespace detail {

ClockSource set_clock_source(ClockSource source) noexcept {
    return g_clock.exchange(source != nullptr ? source : &system_now);
}

std::uint32_t millisecond_stamp(std::chrono::system_clock::time_point now) noexcept {
    auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint32_t>(ms % 100000);
}

}  // namespace detail

bool reserve_counted(JobData& job, std::size_t extra, render::Held& held) {
    const std::uint64_t need = render::saturating_add(job.size(), extra);
    if (need <= job.capacity()) return true;
    const std::uint64_t before = held.bytes();
    std::uint64_t capacity = std::max(need, render::saturating_add(job.capacity(), job.capacity() / 2));
    if (!held.take(capacity)) {
        capacity = need;
        if (!held.take(capacity)) return false;
    }
    job.reserve(capacity);
    held.give_back(before);
    return true;
}

bool count_growth(const JobData& job, render::Held& held) {
    return job.capacity() <= held.bytes() || held.take(job.capacity() - held.bytes());
}

std::string job_too_large(const render::Held& held, std::uint64_t bytes) {
    const auto& budget = held.budget();
    return fmt::format("Print job too large: {} bytes of job data do not fit in the {} MiB left of the job's {} MiB "
                       "memory limit",
                       bytes, budget.left() >> 20, budget.limit() >> 20);
}

}  // namespace vantrel::ezpl
