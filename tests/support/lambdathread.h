#pragma once
// A worker thread whose body is a lambda, for the tests of threads and of reports.

#include <functional>
#include <utility>

#include "platform/thread.h"

namespace fp {

class TLambdaThread : public TThread {
 public:
  explicit TLambdaThread(std::function<void(TLambdaThread&)> Body) : body_(std::move(Body)) {}
  using TThread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TLambdaThread&)> body_;
};

}  // namespace fp
