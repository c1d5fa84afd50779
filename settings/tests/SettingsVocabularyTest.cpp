/*
 * Pins the fixed names and numbers of the settings vocabulary. Registry section numbers come from
 * an exact, case-sensitive lookup. The service layer list has fixed levels, names, schema versions
 * and writability, and only its local key follows the instance name. Composed value names join a
 * prefix, an index and a field name.
 */
#include "settings/SettingsVocabulary.h"

#include <gtest/gtest.h>

using namespace Vexil::Cfg;

TEST(SettingsVocabulary, SectionNumbersAreExactAndCaseSensitive)
{
    // Every unrecognised name here gets 16, whether it is lower case, empty, carries a trailing
    // space, or is simply not in the table.
    struct Case {
        const char* section;
        int number;
    } cases[] = {{"Config", 1},   {"Network", 2},      {"Objective", 3}, {"AdvObjective", 4}, {"FAM", 5},
                 {"RAM", 6},      {"Log", 7},          {"Filter", 8},    {"Remote", 9},       {"QOM", 10},
                 {"Certificate", 11}, {"State", 12},   {"Setup", 14},    {"Service", 15},     {"Objectives", 16},
                 {"config", 16},  {"", 16},            {"Status", 16},   {"Config ", 16}};
    for (const auto& c : cases) EXPECT_EQ(registrySectionNumber(c.section), c.number) << '"' << c.section << '"';
    // The table above has no section 13 either; this checks that the order list does not use it.
    for (const auto& [name, number] : RegistrySectionOrder) EXPECT_NE(number, 13) << name;
}

TEST(SettingsVocabulary, ServiceLayersKeepTheInstanceNameOnTheLocalKeyOnly)
{
    // With no argument serviceName gives the plain service name; six layer keys are expected for
    // it.
    auto plain = serviceLayerKeys(serviceName());
    ASSERT_EQ(plain.size(), 6u);
    // Rows run from level 1 to 4. Levels 2 and 3 each give two keys, schema 5000 before 4000, and
    // only the level-4 local key is writable.
    struct Expected {
        int level;
        const char* name;
        unsigned version;
        const char* path;
        bool writable;
    } expected[] = {
        {1, "Remote", 5000, "SOFTWARE\\Quarrow Systems\\VexilMSSQL-Remote", false},
        {2, "SGP", 5000, "SOFTWARE\\Policies\\Quarrow Systems\\Super Group Policy\\5.0.0.0", false},
        {2, "SGP", 4000, "SOFTWARE\\Policies\\Quarrow Systems\\Super Group Policy\\VexilMSSQL", false},
        {3, "AGP", 5000, "SOFTWARE\\Policies\\Quarrow Systems\\VexilMSSQL\\5.0.0.0", false},
        {3, "AGP", 4000, "SOFTWARE\\Policies\\Quarrow Systems\\VexilMSSQL", false},
        {4, "LR", 0, "SOFTWARE\\Quarrow Systems\\VexilMSSQL", true},
    };
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].level, expected[i].level) << i;
        EXPECT_EQ(plain[i].name, expected[i].name) << i;
        EXPECT_EQ(plain[i].schemaVersion, expected[i].version) << i;
        EXPECT_EQ(plain[i].path, expected[i].path) << i;
        EXPECT_EQ(plain[i].writable, expected[i].writable) << i;
    }

    // The instance name is appended after a '$'.
    EXPECT_EQ(serviceName("INST"), "VexilMSSQL$INST");
    auto cluster = serviceLayerKeys(serviceName("INST"));
    EXPECT_EQ(cluster[5].path, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INST");
    // Only index 5, the local key, changes with the instance; the first five paths match the plain
    // ones.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(cluster[i].path, plain[i].path) << i;
}

TEST(SettingsVocabulary, ComposedValueNames)
{
    EXPECT_EQ(destinationValueName(3, DestinationField::Host), "Destination3Host");
    EXPECT_EQ(destinationValueName(1, DestinationField::TLSAuthKey), "Destination1TLSAuthKey");
    EXPECT_EQ(fileOutputValueName(2, FileOutputField::FileName), "FileOutput2FileName");
    EXPECT_EQ(qomValueName(1, QOMKey::AuthKey), "QOM1AuthKey");
    EXPECT_EQ(objectiveValueName(12), "Objective12");
    EXPECT_EQ(DefaultText::Delimiter, "\t");
    // Compared by address: both names refer to the same object.
    EXPECT_EQ(&Layer::Remote, &Section::Remote);
}
