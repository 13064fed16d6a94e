#pragma once
// How the services of the core are given what they work with.
//
// Each service (RealmApprovalClient, RealmRequestIntake, RealmPushReconciler,
// RealmRequester) takes one nested `Dependencies` struct, filled with designated
// initializers at the call site:
//
//   RealmApprovalClient::make(executor, configuration,
//                             {.monotonicClock = clock, .now = now, .store = store, .resolve = resolve, ...});
//
// `Dependencies` is the one name for everything a service is handed: clocks,
// stores, the objects it works with and the closures of the effects it performs.
// A closure in the wrong slot does not compile (no two members of one struct
// accept the same callables), and every call site names what goes where. Plain
// configuration values are passed separately, before the struct.
//
// Time, the same in every service:
//   monotonicClock  a platform::async::Clock& for every sleep, timer and
//                   deadline (ManualClock in tests); it must outlive the service
//                   and its tasks.
//   now             the wall clock's protocol time, whole seconds since 1970.
//
// A required member has no default initializer, so a call site that leaves it
// out fails to build under -Wextra -Werror; one that passes an empty closure or
// a null pointer is refused when the service is built, with std::invalid_argument
// naming the member (requireDependencies below). Optional members say so and
// default to empty.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velthor::core::approval {

// One member of a service's Dependencies and whether it holds a value.
struct NamedDependency {
    std::string_view member;
    bool present;
};

// Throws std::invalid_argument "<service>: missing dependency <member>" for the
// first member given as absent; returns normally when all are present.
inline void requireDependencies(std::string_view service, std::initializer_list<NamedDependency> members) {
    for (const NamedDependency& dependency : members) {
        if (!dependency.present) {
            throw std::invalid_argument(std::string(service) + ": missing dependency " +
                                        std::string(dependency.member));
        }
    }
}

}  // namespace velthor::core::approval
