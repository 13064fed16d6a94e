/*
 * Builds the prepared clients: each holds one closure in `current` that returns a fixed
 * environment or throws, so the choice is made when the client is created and a failing client
 * shows itself only when called.
 */
#include "app/clients/apns_environment_client.hpp"

namespace velthor::app::clients {

const char* errorText(APNSEnvironmentErrorCode code) noexcept {
    switch (code) {
    case APNSEnvironmentErrorCode::unconfigured:
        break;
    }
    // Stands after the switch so that a value outside the enumerators also gets a text.
    return "APNSEnvironmentError.unconfigured";
}

namespace {
APNSEnvironmentClient answering(APNSEnvironment environment) {
    return APNSEnvironmentClient{[environment] { return environment; }};
}
APNSEnvironmentClient unconfigured() {
    return APNSEnvironmentClient{[]() -> APNSEnvironment {
        throw APNSEnvironmentError(APNSEnvironmentErrorCode::unconfigured);
    }};
}
}  // namespace

APNSEnvironmentClient APNSEnvironmentClient::production() { return answering(APNSEnvironment::production); }
APNSEnvironmentClient APNSEnvironmentClient::sandbox() { return answering(APNSEnvironment::sandbox); }
APNSEnvironmentClient APNSEnvironmentClient::liveValue() { return unconfigured(); }
APNSEnvironmentClient APNSEnvironmentClient::testValue() { return unconfigured(); }

}  // namespace velthor::app::clients
