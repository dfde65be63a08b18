// A scripted stand-in for wg::CommandRunner, for tests of anything that runs
// host tools.
//
// It records every argument vector (program first) and the standard input
// each call was handed, and answers from a script instead of starting a
// process:
//
//   fakes::FakeCommandRunner fake;
//   fake.On({"wg", "show", "meshkeep0", "peers"}).Return("KEY1\nKEY2");
//   fake.On({"ip", "link", "show"}).FailExit(1, "Device does not exist");
//   fake.FailOn({"wg", "set"}, /*nth=*/3, "boom");
//   ... run the code under test with `fake` ...
//   EXPECT_EQ(fake.CallsText(), "ip link show dev meshkeep0\n...");
//
// Matching: a rule made with OnExact matches one whole argv; a rule made with
// On matches every argv that starts with the given words. Of the rules that
// match, the one added last answers, so set general defaults first and
// specific answers or overrides after them. An argv no rule matches succeeds
// with empty output, or fails when SetStrict(true).
//
// A rule answers with its responses in turn (Return, Fail, FailExit, Do may
// be chained); the last one repeats: On(x).Return("a").Return("b") answers
// "a" to the first matching call and "b" to all later ones.
//
// Fault switches (FailOn) win over rules: FailOn(prefix, n, msg) makes the
// n-th call (counting from 1, from the moment FailOn is called) that starts
// with prefix fail with the runner error msg.
//
// Thread-safe: calls may come from several threads, and On/OnExact/FailOn
// may be added while they run. A Rule's own Return/Fail/FailExit/Do are not
// locked: finish a rule's chain before the code under test can reach it.
// Handlers given to Do run without the fake's lock held, so they may call
// back into the fake.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wg/runner.h"

namespace meshkeep::fakes {

class FakeCommandRunner final : public wg::CommandRunner {
 public:
  using Argv = std::vector<std::string>;
  // Computes the answer to one call from its full argv.
  using Handler = std::function<base::Result<std::string>(const Argv&)>;

  // The answers of one rule. References stay valid for the fake's lifetime.
  class Rule {
   public:
    // Succeed with this (already trimmed) output.
    Rule& Return(std::string output) { return Add({Kind::kOk, std::move(output), 0, nullptr}); }
    // Fail with exactly this runner error text.
    Rule& Fail(std::string message) { return Add({Kind::kFail, std::move(message), 0, nullptr}); }
    // Fail the way the real runner reports a non-zero exit:
    // "<argv joined> failed: exit status <code> (output: <output>)".
    Rule& FailExit(int code, std::string output = "") {
      return Add({Kind::kExit, std::move(output), code, nullptr});
    }
    // Answer with whatever the handler computes.
    Rule& Do(Handler handler) { return Add({Kind::kHandler, "", 0, std::move(handler)}); }

   private:
    friend class FakeCommandRunner;
    enum class Kind { kOk, kFail, kExit, kHandler };
    struct Response {
      Kind kind;
      std::string text;  // output, or error message
      int code;          // exit status for kExit
      Handler handler;
    };

    Rule& Add(Response r) {
      responses_.push_back(std::move(r));
      return *this;
    }

    Rule(Argv words, bool exact) : words_(std::move(words)), exact_(exact) {}

    bool Matches(const Argv& argv) const {
      if (exact_) return argv == words_;
      return argv.size() >= words_.size() && std::equal(words_.begin(), words_.end(), argv.begin());
    }
    // The response for the next matching call, or null for "succeed with
    // no output".
    const Response* Next() {
      if (responses_.empty()) return nullptr;
      const size_t i = std::min(used_++, responses_.size() - 1);
      return &responses_[i];
    }

    Argv words_;
    bool exact_;
    std::vector<Response> responses_;
    size_t used_ = 0;
  };

  // A rule for every argv that starts with `prefix` (program first).
  Rule& On(Argv prefix) { return AddRule(std::move(prefix), false); }
  // A rule for exactly this argv.
  Rule& OnExact(Argv argv) { return AddRule(std::move(argv), true); }

  // The nth call from now (1-based) whose argv starts with prefix fails with
  // the runner error `message`; earlier and later ones are answered normally.
  void FailOn(Argv prefix, int nth, std::string message) {
    std::lock_guard lock(mu_);
    faults_.push_back(Fault{std::move(prefix), nth, 0, std::move(message)});
  }

  // Unmatched calls fail with "fake runner: unexpected command: <argv>".
  void SetStrict(bool strict) {
    std::lock_guard lock(mu_);
    strict_ = strict;
  }

  base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::string_view> input = std::nullopt) override {
    Argv argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());

    Rule::Response response;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
      inputs_.push_back(input ? std::optional<std::string>(*input) : std::nullopt);
      std::optional<std::string> fault;
      for (Fault& f : faults_) {
        if (!StartsWith(argv, f.prefix)) continue;
        if (++f.seen == f.nth && !fault) fault = f.message;
      }
      if (fault) return base::Fail(*fault);
      Rule* best = nullptr;
      for (auto it = rules_.rbegin(); it != rules_.rend() && best == nullptr; ++it) {
        if ((*it)->Matches(argv)) best = it->get();
      }
      const Rule::Response* next = best != nullptr ? best->Next() : nullptr;
      if (next == nullptr) {
        if (strict_ && best == nullptr) return base::Fail("fake runner: unexpected command: " + Join(argv));
        return std::string();
      }
      response = *next;  // copied: the handler runs without the lock
    }
    switch (response.kind) {
      case Rule::Kind::kOk:
        return response.text;
      case Rule::Kind::kFail:
        return base::Fail(response.text);
      case Rule::Kind::kExit:
        return base::Fail(
            wg::CommandError(program, args, "exit status " + std::to_string(response.code), response.text));
      case Rule::Kind::kHandler:
        break;
    }
    return response.handler(argv);
  }

  // Every argv run so far, in order, program first.
  std::vector<Argv> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The standard input of every call so far, in the order of calls():
  // nullopt for a call that was handed none.
  std::vector<std::optional<std::string>> inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  // One line per call, words joined by single spaces, each line ending in "\n".
  std::string CallsText() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const Argv& a : calls_) text += Join(a) + "\n";
    return text;
  }
  // The recorded calls that start with prefix.
  std::vector<Argv> CallsStartingWith(const Argv& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Argv> out;
    for (const Argv& a : calls_) {
      if (StartsWith(a, prefix)) out.push_back(a);
    }
    return out;
  }
  // Forgets the recorded calls (rules and faults stay).
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
    inputs_.clear();
  }

  static std::string Join(const Argv& argv) {
    std::string s;
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i > 0) s += ' ';
      s += argv[i];
    }
    return s;
  }

 private:
  struct Fault {
    Argv prefix;
    int nth;
    int seen;
    std::string message;
  };

  static bool StartsWith(const Argv& argv, const Argv& prefix) {
    return argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin());
  }

  Rule& AddRule(Argv words, bool exact) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::unique_ptr<Rule>(new Rule(std::move(words), exact)));
    return *rules_.back();
  }

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<Fault> faults_;
  std::vector<Argv> calls_;
  std::vector<std::optional<std::string>> inputs_;
  bool strict_ = false;
};

}  // namespace meshkeep::fakes
