#include "platform/failure.hpp"

#include <cxxabi.h>

#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace velthor::platform {
namespace {

struct Describers {
    std::mutex mutex;
    std::vector<CodeDescriber> list;
};

Describers& describers() {
    static Describers instance;
    return instance;
}

std::optional<std::string> registeredCode(const std::exception_ptr& error) {
    std::vector<CodeDescriber> list;
    {
        auto& all = describers();
        std::lock_guard lock(all.mutex);
        list = all.list;
    }
    for (CodeDescriber describe : list) {
        if (auto code = describe(error)) {
            return code;
        }
    }
    return std::nullopt;
}

std::string systemCode(const std::error_code& code) { return std::string(code.category().name()) + ":" + std::to_string(code.value()); }

}  // namespace

std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

void addCodeDescriber(CodeDescriber describer) {
    auto& all = describers();
    std::lock_guard lock(all.mutex);
    for (CodeDescriber known : all.list) {
        if (known == describer) {
            return;
        }
    }
    all.list.push_back(describer);
}

std::string describeFailure(const std::exception_ptr& error) {
    if (!error) {
        return "no failure";
    }
    // Only the dynamic type and the code are read; the message text never is.
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return typeName(typeid(failure)) + " code " + systemCode(failure.code());
    } catch (const boost::system::system_error& failure) {
        return typeName(typeid(failure)) + " code " + std::string(failure.code().category().name()) + ":" +
               std::to_string(failure.code().value());
    } catch (const std::exception& failure) {
        std::string text = typeName(typeid(failure));
        if (auto code = registeredCode(error)) {
            text += " code " + *code;
        }
        return text;
    } catch (...) {  // not a std::exception: its type is all there is
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::string text = "unknown exception";
        if (type) {
            text += " " + typeName(*type);
        }
        if (auto code = registeredCode(error)) {
            text += " code " + *code;
        }
        return text;
    }
}

void logUnexpected(const Logger& logger, std::string_view context, const std::exception_ptr& error) noexcept {
    try {
        logger.error(std::string(context) + ": unexpected " + describeFailure(error));
    } catch (...) {  // out of memory while formatting: the line is lost, never the caller's flow
    }
}

namespace detail {

void noteFailure(const Logger& logger, std::string_view what, const std::exception_ptr& error,
                 bool documented) noexcept {
    if (!error || isCancellation(error)) {
        return;
    }
    if (!documented) {
        logUnexpected(logger, what, error);
        return;
    }
    try {
        logger.debug(std::string(what) + ": " + describeFailure(error));
    } catch (...) {  // out of memory while formatting: the line is lost, never the caller's flow
    }
}

}  // namespace detail

void rethrowIfCancellation() {
    if (isCancellation(std::current_exception())) {
        throw;
    }
}

}  // namespace velthor::platform
