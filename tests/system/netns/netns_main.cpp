// Outside the lab: makes the namespaces, runs this program again inside the bridge namespace, and
// deletes them. Inside: runs the tests. Where the kernel refuses namespaces every test is skipped.
#include "netns_lab.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <exception>
#include <iostream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    ::testing::InitGoogleTest(&argc, argv);
    if (NetnsLab::current())
        return RUN_ALL_TESTS();

    std::optional<NetnsLab> lab;
    try {
        lab = NetnsLab::create(&NetnsLab::refusal());
    } catch (const std::exception &error) {
        std::cerr << "Could not build the network namespaces: " << error.what() << std::endl;
        return 1;
    }
    if (!lab)
        return RUN_ALL_TESTS();
    const int code = lab->runInside(arguments);
    lab->destroy();
    return code;
}
