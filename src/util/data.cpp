// Lookup of the byte arrays generated from data/.
#include "util/data.hpp"

#include <string_view>

namespace util::detail {
struct Blob {
    std::string_view name;
    std::string_view bytes;
};
extern const Blob kBlobs[];
}  // namespace util::detail

namespace util {

std::optional<std::string_view> builtin_data(std::string_view name) {
    for (const detail::Blob* b = detail::kBlobs; !b->name.empty(); ++b) {
        if (b->name == name) return b->bytes;
    }
    return std::nullopt;
}

}  // namespace util
