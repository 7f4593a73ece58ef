// The gateway's side of the shared host loop: it hands the tags to the
// loop as reads, feeds the board from the loop's results, and passes the
// board's writes to the loop and their ends back.
// SPDX-License-Identifier: MIT
#pragma once

#include "board.h"
#include "config.h"

#include <csignal>
#include <functional>

namespace qengate
{

using namespace hostcore;

class LineRunner
{
  public:
    LineRunner(const Config& config, Board& board);
    ~LineRunner();
    LineRunner(const LineRunner&) = delete;
    LineRunner& operator=(const LineRunner&) = delete;

    // Loads the driver and opens the line; false with a message.
    bool open(QString* error);
    QString lineName() const;
    // Called from the loop between exchanges and while a lost line waits to
    // be opened again: proof that the loop turns.
    void setTick(std::function<void()> tick);
    // Polls until *stop is set or the loop cannot go on; the exit status.
    int run(const volatile sig_atomic_t* stop, QString* error);

  private:
    struct Impl;
    Impl* d_;
};

} // namespace qengate
