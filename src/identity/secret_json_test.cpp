/*
 * Checks that wiping and decoding a very deeply nested JSON tree neither overflows the stack nor
 * misses the innermost string. The work runs on a thread with a small stack, and its results come
 * back through two flags that are checked after the join.
 */
#include "identity/secret_json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

namespace velthor::identity {
namespace {

// Runs `body` on a thread with a 256 KiB stack, far less than a recursive walk
// of a deeply nested tree needs.
void runOnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attributes;
    // A failed ASSERT returns from this helper alone; the caller then still fails, because its
    // flags stay false.
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    auto call = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, call, const_cast<std::function<void()>*>(&body)), 0);
    pthread_attr_destroy(&attributes);
    // The thread uses body and the caller's locals by reference, so it must finish before this
    // returns.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(SecretJson, WipesEveryStringOfADeeplyNestedTree) {
    constexpr int depth = 100'000;
    // The second text opens an object and an array per step, giving 200'000 levels, with the
    // string as the last element of the innermost array.
    for (const auto& text : {nested(depth, "[", R"("secret")", "]"), nested(depth, R"({"a":[1,)", R"("secret")", "]}")}) {
        bool wiped = false;
        bool refused = false;
        runOnSmallStack([&] {
            schema::Json tree = schema::parseJsonText(text);
            schema::Json* innermost = &tree;
            while (innermost->is_structured()) innermost = innermost->is_array() ? &innermost->back() : &(*innermost)["a"];
            wipeJsonStrings(tree);
            // A wiped string is left empty, and the pointer into the tree stays valid because
            // wiping does not restructure it.
            wiped = innermost->is_string() && innermost->get_ref<const std::string&>().empty();
            try {
                (void)decodeSecretJson<std::string>(text);  // the tree is wiped on the way out
            } catch (const schema::JsonDecodingError&) {
                // The root is an array or object and not a string, so decoding throws, and the
                // tree is wiped during unwinding.
                refused = true;
            }
        });
        EXPECT_TRUE(wiped);
        EXPECT_TRUE(refused);
    }
}

}  // namespace
}  // namespace velthor::identity
