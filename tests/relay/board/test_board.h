// A note board of the test's own on a database file or URL, with a clock the test moves, asked
// as the relay's routes ask it.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "relay/board/board.h"

namespace qm::relay::board {

struct TestBoard {
    explicit TestBoard(const std::string& file, std::atomic<std::int64_t>& clock,
                       std::chrono::microseconds poll_gathering = BoardSettings{}.poll_gathering) {
        BoardSettings settings;
        settings.database = file;
        settings.now = [&clock] { return clock.load(); };
        settings.poll_gathering = poll_gathering;
        board = std::make_unique<Board>(std::move(settings));
        error = board->open();
    }
    BoardAnswer ask(const std::string& body) {
        std::promise<BoardAnswer> answered;
        auto future = answered.get_future();
        board->request(body, Asker{}, [&](BoardAnswer answer) { answered.set_value(std::move(answer)); });
        return future.get();
    }
    std::string challenge() { return board->challenge().body; }

    std::unique_ptr<Board> board;
    std::string error;
};

}  // namespace qm::relay::board
