#pragma once
// An AMQP channel without a broker: it records every publication (exchange, routing key, flags,
// body, properties) and can be told to fail them. The topology and consumer calls are not part of
// what it stands in for and fail with "not faked".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "amqp/client.hpp"
#include "utils/error.hpp"

namespace zelkor::testing {

struct Publication {
    std::string exchange;
    std::string routing_key;
    amqp::PublishOptions options;
    std::string body;
    amqp::Properties properties;
};

class RecordingChannel : public amqp::Channel {
public:
    std::uint16_t id() const override { return 1; }

    amqp::asio::awaitable<Status> exchange_declare(std::string, std::string, amqp::ExchangeDeclareOptions) override {
        co_return fail("not faked");
    }
    amqp::asio::awaitable<Result<std::uint32_t>> queue_delete(std::string, amqp::QueueDeleteOptions) override {
        co_return fail("not faked");
    }
    amqp::asio::awaitable<Result<amqp::QueueInfo>> queue_declare(std::string, amqp::QueueDeclareOptions) override {
        co_return fail("not faked");
    }
    amqp::asio::awaitable<Status> queue_bind(std::string, std::string, std::string) override {
        co_return fail("not faked");
    }
    amqp::asio::awaitable<Result<std::shared_ptr<amqp::Consumer>>> basic_consume(std::string, std::string,
                                                                               amqp::ConsumeOptions) override {
        co_return fail("not faked");
    }

    amqp::asio::awaitable<Result<amqp::Confirmation>> basic_publish(std::string exchange, std::string routing_key,
                                                                  amqp::PublishOptions options, std::string body,
                                                                  amqp::Properties properties) override {
        std::lock_guard lock(mu_);
        if (publish_error_) co_return fail(*publish_error_);
        published_.push_back(Publication{std::move(exchange), std::move(routing_key), options, std::move(body),
                                         std::move(properties)});
        co_return amqp::Confirmation::NotRequested;
    }

    // Every later publication fails with `error` and is not recorded.
    void fail_publishes(Error error) {
        std::lock_guard lock(mu_);
        publish_error_ = std::move(error);
    }

    std::vector<Publication> published() const {
        std::lock_guard lock(mu_);
        return published_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Publication> published_;
    std::optional<Error> publish_error_;
};

}  // namespace zelkor::testing
