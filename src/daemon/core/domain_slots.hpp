#pragma once
// What a domain keeps for the whole run beside the shared state without naming it there (its
// broadcast channels, for example): one object per type, made on first use and kept until the
// state goes. A new domain adds its own type in its own folder.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velk {

class DomainSlots {
public:
    // The one `T` of this run; `T` is default-constructible. What it holds changes behind its own
    // locks, so a reader of a const daemon reaches it too.
    template <typename T>
    T& get() const {
        std::lock_guard lock(mutex_);
        auto& slot = slots_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace velk
