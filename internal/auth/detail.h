// Helpers shared by the account store's own files (not for other packages).
#pragma once

#include <string>
#include <string_view>

namespace auth::detail {

// constantTimeEqual compares without answering sooner for an early
// difference.
bool constantTimeEqual(std::string_view a, std::string_view b);
// cutKey is a throttle key cut to kThrottleKeyBytes.
std::string cutKey(std::string_view k);
// deviceHash is what the store keeps of a device cookie's value: its
// SHA-256 in unpadded URL-safe Base64; "" for no value or an overlong one.
std::string deviceHash(std::string_view value);

}  // namespace auth::detail
