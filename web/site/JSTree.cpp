/*
 * Builds a jsTree selection widget: a filter box, clear and select buttons, the tree, and a text
 * area listing the chosen leaves. addNode starts a top-level node and makes it the parent for the
 * nodes that addNodes appends after it. Both write object literals into json_, which render closes
 * with "]" and places into the page template with the id, plugins, filter and the other values. In
 * the browser, each change writes the selected ids, joined by commas, into the hidden field and
 * lists the leaf ids in the text area.
 */
#include "web/site/JSTree.h"

#include "common/CommonFunctions.h"
#include "web/site/PageTemplate.h"

#include <cctype>

namespace Vexil {

namespace {

// The widget is built once the whole page, the console's jQuery and the tree library included, has loaded.
constexpr const char* treeTemplate =
    "<input type=\"hidden\" name=\"SELECTED_NODES_IDS_@@@JSTREE_ID@@@\" id=\"SELECTED_NODES_IDS_@@@JSTREE_ID@@@\">\r\n"
    "Filter: <input type=\"text\" id=\"search_@@@JSTREE_ID@@@\" value=\"@@@JSTREE_FILTER@@@\" >\r\n"
    "<button type=\"button\" id=\"clear_@@@JSTREE_ID@@@\">Clear</button>\r\n"
    "<button type=\"button\" id=\"select_all_@@@JSTREE_ID@@@\">Select All</button>\r\n"
    "<button type=\"button\" id=\"deselect_all_@@@JSTREE_ID@@@\">Un-select All</button>\r\n"
    "<div id=\"@@@JSTREE_ID@@@\"></div>\r\n"
    "<br><label type=\"label\" id=\"total_selected_events_@@@JSTREE_ID@@@\"></label><br>\r\n"
    "<textarea id=\"output_@@@JSTREE_ID@@@\" name=\"output_@@@JSTREE_ID@@@\" rows=\"5\" cols=\"40\" "
    "@@@TEXTAREA_DISABLED@@@></textarea>\r\n"
    "\r\n"
    "<script>\r\n"
    "\r\n"
    "document.addEventListener('DOMContentLoaded', function () { (function ($) {\r\n"
    "  var tree = $('#@@@JSTREE_ID@@@'), search = $('#search_@@@JSTREE_ID@@@');\r\n"
    "  tree.jstree({ 'plugins' : [@@@PLUGINS@@@], 'core' : { 'data' : @@@JSTREE_JSON@@@, 'animation' : false,\r\n"
    "    'expand_selected_onload' : true, 'themes' : { 'icons' : false } },\r\n"
    "    'search' : { 'show_only_matches' : true, 'show_only_matches_children' : true } });\r\n"
    "  search.on('keyup change', function () { tree.jstree(true).search($(this).val()); });\r\n"
    "  tree.on('loaded.jstree', function () { tree.jstree(true).search(search.val()); });\r\n"
    "  $('#clear_@@@JSTREE_ID@@@').on('click', function () { search.val('').trigger('change').focus(); });\r\n"
    "  tree.on('changed.jstree', function (e, data) {\r\n"
    "    var ids = tree.jstree(true).get_selected();\r\n"
    "    $('#SELECTED_NODES_IDS_@@@JSTREE_ID@@@').val(ids.join(','));\r\n"
    "    var out = '', leaves = 0;\r\n"
    "    $.each(ids, function (i, id) { if (tree.jstree(true).is_leaf(id)) { out += id + '\\r\\n'; ++leaves; } });\r\n"
    "    $('#output_@@@JSTREE_ID@@@').val(out);\r\n"
    "    $('#total_selected_events_@@@JSTREE_ID@@@').text('@@@LINE_TAG@@@' + leaves);\r\n"
    "  });\r\n"
    "  $('#select_all_@@@JSTREE_ID@@@').on('click', function () { tree.jstree(true).select_all(); });\r\n"
    "  $('#deselect_all_@@@JSTREE_ID@@@').on('click', function () { tree.jstree(true).deselect_all(); });\r\n"
    "})(jQuery); });\r\n"
    "</script>\r\n";

}  // namespace

JSTree::JSTree(const std::string& name, const std::string& filter, const std::string& lineTag, bool checkbox,
               bool wholerow)
    : Field(name), filter_(filter), lineTag_(lineTag), checkbox_(checkbox), wholerow_(wholerow)
{
}

// Texts are placed inside single-quoted script literals and used as element ids, so anything other
// than ASCII letters, digits, '.', '_', space and tab is dropped: "a'b<c>" becomes "abc". The u <
// 128 test keeps the locale's high-byte letters out.
std::string JSTree::clean(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '.' || c == '_' || c == ' ' || c == '\t' || (u < 128 && std::isalnum(u))) out += c;
    }
    return out;
}

void JSTree::addNode(const Node& node)
{
    const std::string id = clean(node.id);
    // '#' is jsTree's parent for a top-level node. The cleaned id is kept so that the following
    // addNodes calls hang under it.
    json_ += "{'id' : '" + id + "' , 'parent' : '#' , 'text' : '" + clean(node.text) + "' } ,";
    parent_ = id;
}

void JSTree::addNodes(const Node& node)
{
    const std::string text = clean(node.text);
    const std::string detail = clean(node.detail);
    // The parent is whichever top-level node addNode added last, so the calls must follow the
    // tree's order.
    json_ += "{'id' : '" + clean(node.id) + "' , 'parent' : '" + clean(parent_) + "' , 'text' : '";
    // A node with detail shows "text - detail"; bold wraps only the text in <b>, which the tree
    // renders as markup.
    if (!detail.empty())
        json_ += (node.bold ? "<b>" + text + "</b> - " : text + " - ") + detail + "' ,";
    else
        json_ += (node.bold ? "<b>" + text + "</b>" : text) + "' , ";
    // Selected nodes start selected, and the template's expand_selected_onload opens their
    // branches when the tree loads.
    json_ += node.selected ? " 'state' : { 'selected' : true } } ," : " 'state' : { 'selected' : false } } ,";
}

std::string JSTree::render()
{
    PageTemplate page(treeTemplate);
    // The name is cleaned because it becomes element ids and the jQuery selectors in the script.
    const std::string name = clean(getName());
    // Search is always loaded; sort, checkbox and wholerow are added only when their flags are
    // set.
    std::string plugins = "'search'";
    if (sort) plugins += ", 'sort'";
    if (checkbox_) plugins += ", 'checkbox'";
    if (wholerow_) plugins += ", 'wholerow'";
    page.setValue("JSTREE_JSON", json_ + "]", PageTemplate::nextRender);
    page.setValue("JSTREE_ID", name, PageTemplate::nextRender);
    // The line tag is a constant text of the page.
    page.setValue("LINE_TAG", lineTag_, PageTemplate::nextRender);
    // The filter is escaped because it becomes the value attribute of the search box; the script
    // runs it as the first search once the tree has loaded.
    page.setValue("JSTREE_FILTER", htmlEscape(filter_, true), PageTemplate::nextRender);
    page.setValue("PLUGINS", plugins, PageTemplate::nextRender);
    page.setValue("TEXTAREA_DISABLED", textareaDisabled ? "disabled" : "", PageTemplate::nextRender);
    return page.render();
}

}  // namespace Vexil
