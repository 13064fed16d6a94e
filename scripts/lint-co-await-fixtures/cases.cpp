// Fixture of scripts/lint-co-await --self-test (never compiled): every line
// ending in "// flag" must be reported, no other line.
asio::awaitable<void> cases(Widget widget, std::string name, Widget* pointer) {
    co_await run([widget] { use(widget); });                          // flag
    co_await run([=] { use(widget); });                               // flag
    co_await run([*this] { use(); });                                 // flag
    co_await run([w = std::move(widget)]() mutable { use(w); });      // flag
    co_await run([this, name](int) { use(name); });                   // flag
    co_await run(Options{.retries = 3});                              // flag
    co_await run(std::vector<int>{1, 2});                             // flag
    co_await submit(std::move(name), {});                             // flag
    co_await submit(pointer, {1, 2});                                 // flag
    auto x = co_await first(
        [&widget](int n) { return n; },
        Request{name});                                               // flag
    co_await run(
        [pointer, &name] { use(pointer, name); });                    // flag

    co_await run([] { use(); });
    co_await run([this] { use(); });
    co_await run([&] { use(widget); });
    co_await run([&widget, &name] { use(widget, name); });
    co_await run([&w = widget]() -> Result { return Result{w}; });
    co_await run([]() mutable noexcept { use(); });
    auto step = [widget = std::move(widget)] { use(widget); };
    co_await run(std::move(step));
    Options options{.retries = 3};
    co_await run(options);
    co_await run(table[index](name));
    co_await run(items[0]);
    co_await run(widget);  // a comment with [widget] { } and Type{}
    co_await run("text with [copy] { } and T{}");
    co_await run([copy] { });  // lint: co_await-ok a marked line
    if (co_await ready()) { use(Options{}); }
    co_await run([[maybe_unused]] int);
}
