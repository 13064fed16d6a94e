#pragma once
// Shared by the interop tools of the realm token layer: runs one check and turns
// the realm layer's failures into the {"accepted": false, "error": kind} answer
// that the Node scripts compare (kinds "invalidToken"/"invalidReply", "biscuit",
// "crypto", "identity").

#include <functional>

#include "biscuit/error.hpp"
#include "crypto/error.hpp"
#include "identity/errors.hpp"
#include "interop_tool_support.hpp"

namespace velthor::interop {

inline json acceptedOrRefused(const std::function<json()>& body) {
    try {
        return body();
    } catch (const identity::RealmProtocolError& error) {
        return {{"accepted", false}, {"error", identity::rawName(error.code())}};
    } catch (const biscuit::BiscuitError&) {
        return {{"accepted", false}, {"error", "biscuit"}};
    } catch (const crypto::CryptoError&) {
        return {{"accepted", false}, {"error", "crypto"}};
    } catch (const identity::VelthorIdentityError&) {
        return {{"accepted", false}, {"error", "identity"}};
    }
}

}  // namespace velthor::interop
