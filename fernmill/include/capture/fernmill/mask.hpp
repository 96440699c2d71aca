// Display forms of captured headers and addresses, with credentials masked. Pure functions: the
// forwarded request and the relayed response are never changed by them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "fernmill/headers.hpp"
#include "fernmill/records.hpp"

namespace fernmill {

// Four bullets (U+2022), followed by the value's last four characters when it has nine or more.
std::string mask_secret(std::string_view value);

// The display pair of one header: the lower-case name (decoded as UTF-8 lossily) and the value as
// text ("<binary>" unless every byte is visible ASCII or tab), masked when the name is a secret
// header name.
std::pair<std::string, std::string> header_pair(std::string_view name, std::string_view value);

// header_pair of every entry, in the map's order.
HeaderList header_pairs(const HeaderMap& headers);

// One "name=value" piece of a query, with the value masked when the name is a secret key.
std::string mask_query_pair(std::string_view pair);

// The address with the values of secret query keys masked.
std::string mask_query(std::string_view address);

}  // namespace fernmill
