#pragma once
// Where the daemon's model catalog is kept, the models' part of the daemon's context: the catalog
// is made from the [models] settings when the models module starts.
#include <memory>
#include <mutex>

namespace velk::agents::models {

class ModelCatalog;

class ModelsSlot {
public:
    // The catalog, made by `make` on the first call.
    template <typename Make>
    std::shared_ptr<ModelCatalog> get_or_make(Make make) {
        std::lock_guard lock(mutex_);
        if (!catalog_) catalog_ = make();
        return catalog_;
    }
    // The catalog once made; nothing before.
    std::shared_ptr<ModelCatalog> get() const {
        std::lock_guard lock(mutex_);
        return catalog_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ModelCatalog> catalog_;
};

}  // namespace velk::agents::models
