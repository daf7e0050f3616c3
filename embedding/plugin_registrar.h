#pragma once

#include "embedding/binary_messenger.h"

#include <QString>

#include <any>
#include <memory>

// What a native plug-in registers itself with: the host's messenger. The plug-in publishes here the facility
// that serves it in this process. (The QML engine comes and goes with the view, so plug-ins never hold it.)
class PluginRegistrar {
public:
    PluginRegistrar(QString pluginName, BinaryMessenger &messenger)
        : pluginName_(std::move(pluginName)), messenger_(messenger)
    {}
    const QString &pluginName() const { return pluginName_; }
    BinaryMessenger &messenger() const { return messenger_; }

    template<class Facility>
    void publish(std::shared_ptr<Facility> facility)
    {
        facility_ = std::move(facility);
    }
    // The published facility when it is a `Facility`; null when none, or one of another kind, was published.
    template<class Facility>
    std::shared_ptr<Facility> facility() const
    {
        const auto *published = std::any_cast<std::shared_ptr<Facility>>(&facility_);
        return published ? *published : nullptr;
    }
    bool hasFacility() const { return facility_.has_value(); }

private:
    QString pluginName_;
    BinaryMessenger &messenger_;
    std::any facility_;
};
