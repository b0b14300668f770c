#pragma once
// Per command, what the catalogue adds to the handler's table: the result
// and the documentation lines.
#include <string_view>
#include <vector>

namespace commands {

struct CatalogueEntry {
    std::string_view name;
    std::string_view result;
    std::vector<std::string_view> doc;
};

// In the order of the handler's table.
const std::vector<CatalogueEntry>& catalogue_entries();
// The entries of the notes commands on.
void add_rest(std::vector<CatalogueEntry>& entries);

}  // namespace commands
