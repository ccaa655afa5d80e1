// Text checks shared by tests.
//
//   EXPECT_TRUE(Has(p.Stderr(), "Starting server\n")) << p.Stderr();
#pragma once

#include <string_view>

namespace test_support {

// Whether text holds part.
inline bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace test_support
