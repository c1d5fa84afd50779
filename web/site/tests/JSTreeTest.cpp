// The tree field: what it writes into the page's script and its filter box.

#include "web/site/JSTree.h"

#include <gtest/gtest.h>

using Vexil::JSTree;

TEST(JSTree, NodesKeepOnlyTheCharactersAScriptStringCannotLeave)
{
    // Node ids and texts keep only letters, digits, dots and spaces: quotes, parentheses, commas,
    // semicolons, slashes and angle brackets are dropped, as "O'Brien (x)" becoming "OBrien x"
    // shows.
    JSTree tree("jstreeExEvents", "sqlserver.login\"><script>alert(1)</script>", "Selected Extended Events: ", true,
                false);
    // This node has parent '#' and, unlike the nodes added through addNodes below, carries no
    // 'state'.
    tree.addNode({"1", "O'Brien (x)", "", false, false});
    // With both flags set, the tree wraps the name in <b>, adds " - " and the cleaned description,
    // and marks the node selected.
    tree.addNodes({"sqlserver.login');alert(1);//", "login", "Occurs when a login completes, or <b>fails</b>", true,
                   true});
    tree.addNodes({"sqlserver.logout", "logout", "", false, false});
    const std::string html = tree.render();
    EXPECT_NE(html.find("{'id' : '1' , 'parent' : '#' , 'text' : 'OBrien x' } ,"), std::string::npos) << html;
    EXPECT_NE(html.find("{'id' : 'sqlserver.loginalert1' , 'parent' : '1' , 'text' : '<b>login</b> - Occurs when a "
                        "login completes or bfailsb' , 'state' : { 'selected' : true } } ,"),
              std::string::npos)
        << html;
    // A node with an empty description shows only its name. A comma follows every node, the last
    // one included.
    EXPECT_NE(html.find("{'id' : 'sqlserver.logout' , 'parent' : '1' , 'text' : 'logout' ,  'state' : { 'selected' : "
                        "false } } ,]"),
              std::string::npos)
        << html;
    // The filter stands escaped in the filter box only; the script reads it from there.
    EXPECT_NE(html.find("value=\"sqlserver.login&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
              std::string::npos);
    // The unescaped filter text appears nowhere in the page.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_NE(html.find("'plugins' : ['search', 'sort', 'checkbox']"), std::string::npos);
    // The ids of the selected nodes come back in a form field named after the tree's id.
    EXPECT_NE(html.find("name=\"SELECTED_NODES_IDS_jstreeExEvents\""), std::string::npos);
}
