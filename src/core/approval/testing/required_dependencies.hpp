#pragma once
// Checks of a service's Dependencies (included by *_test.cpp only): that no
// closure member accepts what another one takes, so a closure in the wrong slot
// does not compile, and the table check of the required members: the service is
// built once per required member, from a complete set with only that member
// emptied, and must refuse with std::invalid_argument naming it.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velthor::core::approval::testing {

// How many of `All` a closure type `Closure` can be built from.
template <class Closure, class... All>
inline constexpr int acceptedBy = (0 + ... + int(std::is_constructible_v<Closure, All>));

// Whether each closure type accepts only itself among `Closures`.
template <class... Closures>
inline constexpr bool closuresAreDistinct = ((acceptedBy<Closures, Closures...> == 1) && ...);

// One required member of a service's Dependencies and how to empty it.
template <class Dependencies>
struct RequiredMember {
    std::string_view name;
    std::function<void(Dependencies&)> clear;
};

// `build` builds the service from a Dependencies value; `service` is the name
// its refusals start with.
template <class Dependencies, class Build>
void expectEachMemberRequired(std::string_view service, const Dependencies& complete,
                              std::initializer_list<RequiredMember<Dependencies>> members, Build build) {
    for (const RequiredMember<Dependencies>& member : members) {
        SCOPED_TRACE(std::string(member.name));
        Dependencies missing = complete;
        member.clear(missing);
        try {
            build(std::move(missing));
            ADD_FAILURE() << "built without " << member.name;
        } catch (const std::invalid_argument& refusal) {
            EXPECT_EQ(std::string(refusal.what()),
                      std::string(service) + ": missing dependency " + std::string(member.name));
        }
    }
}

}  // namespace velthor::core::approval::testing
