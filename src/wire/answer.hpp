#pragma once
// A request's answer, typed by the request's kind: it holds only the replies the kind declares
// (replies= in client_message.wire), its error reply and Error, so a handler that tries to answer
// with any other does not compile. The protocol reference is written from the same lines.
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wire/request_rules.hpp"

namespace velk::wire {

// The payload of a variant of ServerMessage.
template <typename P>
concept ServerPayload = std::same_as<std::remove_cv_t<decltype(P::kind_v)>, ServerMessageKind>;

// Whether requests of kind K may be answered with the payload P.
template <ClientMessageKind K, typename P>
concept DeclaredReply = ServerPayload<P> && client_message_answers_with(K, P::kind_v);

// The same, as a constraint on a reply's type P (which may be a reference to the payload).
template <typename P, ClientMessageKind K>
concept ReplyOf = DeclaredReply<K, std::remove_cvref_t<P>>;

// A request's answer, which says the kind of request it answers.
template <typename A>
concept KindedAnswer = std::same_as<std::remove_cvref_t<decltype(A::kind)>, ClientMessageKind>;

// An answer whose every reply kind K declares too.
template <typename A, ClientMessageKind K>
concept AnswerWithin = KindedAnswer<A> && client_message_answers_all_of(K, A::kind);

// The answer with no reply: what the request changed is pushed, or it needs no word back.
struct NoReply {};
inline constexpr NoReply no_reply{};

template <ClientMessageKind K>
class Answer {
public:
    static constexpr ClientMessageKind kind = K;

    Answer() = default;
    Answer(NoReply) {}
    template <ReplyOf<K> P>
    Answer(P&& reply) {
        send(std::forward<P>(reply));
    }
    // One of several replies, each of which K declares (a step shared by kinds of one family).
    template <ReplyOf<K>... P>
    Answer(std::variant<P...> reply) {
        std::visit([this](auto&& one) { send(std::move(one)); }, std::move(reply));
    }
    // The answer of another kind whose every reply this kind declares too. (For an answer of
    // kind K itself, the copy and move constructors serve.)
    template <AnswerWithin<K> A>
    Answer(A other) : replies_(std::move(other).messages()) {}

    // Appends a reply.
    template <ReplyOf<K> P>
    Answer& send(P&& reply) {
        replies_.emplace_back(std::forward<P>(reply));
        return *this;
    }
    // Appends the replies of another answer.
    template <AnswerWithin<K> A>
    Answer& send(A more) {
        auto messages = std::move(more).messages();
        for (auto& m : messages) replies_.push_back(std::move(m));
        return *this;
    }

    bool empty() const { return replies_.empty(); }
    std::size_t size() const { return replies_.size(); }
    auto begin() const { return replies_.cbegin(); }
    auto end() const { return replies_.cend(); }
    const ServerMessage& operator[](std::size_t i) const { return replies_[i]; }
    const ServerMessage& at(std::size_t i) const { return replies_.at(i); }
    const ServerMessage& front() const { return replies_.front(); }
    const ServerMessage& back() const { return replies_.back(); }

    // The first reply of payload P, or null.
    template <ReplyOf<K> P>
    P* get_if() {
        for (auto& r : replies_)
            if (auto* p = r.template get_if<P>()) return p;
        return nullptr;
    }
    template <ReplyOf<K> P>
    const P* get_if() const {
        for (const auto& r : replies_)
            if (const auto* p = r.template get_if<P>()) return p;
        return nullptr;
    }

    const std::vector<ServerMessage>& messages() const& { return replies_; }
    std::vector<ServerMessage> messages() && { return std::move(replies_); }

private:
    std::vector<ServerMessage> replies_;
};

// The answer of a request whose payload is T.
template <typename T>
using AnswerTo = Answer<T::kind_v>;

}  // namespace velk::wire
