#pragma once
// A tree field for the client tree widget (jsTree): nodes are collected as the widget's JSON data and render()
// writes the tree element, its filter box and buttons, and the script that builds it. The browser posts the ids of
// the selected nodes, comma-separated, as "SELECTED_NODES_IDS_" + the tree's name.
//
//   JSTree tree("jstreeExEvents", filter, "Selected Extended Events: ", false, false);
//   tree.addNode({"1", "Admin"});
//   tree.addNodes({"sqlserver.login", "login", "Occurs when a login completes", true, false});
//   page.setValue("TREE", tree.render(), PageTemplate::nextRender);
//
// Ids, texts and details keep only dots, letters, digits, "_" and blanks, so nothing of them can leave the script's
// quoted strings; the filter is written HTML-escaped into the filter box, from which the script reads it.

#include "web/site/Field.h"

#include <string>

namespace Vexil {

class JSTree : public Field {
public:
    struct Node {
        std::string id;
        std::string text;
        std::string detail;
        bool bold = false;
        bool selected = false;
    };

    JSTree(const std::string& name, const std::string& filter, const std::string& lineTag, bool checkbox,
           bool wholerow);

    // A top node; it becomes the parent of the nodes addNodes adds.
    void addNode(const Node& node);
    // A child of the current parent.
    void addNodes(const Node& node);
    std::string render() override;

    // The text without the characters a node may not carry.
    static std::string clean(const std::string& text);

    bool textareaDisabled = true;
    bool sort = true;

private:
    std::string json_ = "[";
    std::string parent_;
    std::string filter_;
    std::string lineTag_;
    bool checkbox_;
    bool wholerow_;
};

}  // namespace Vexil
