<script>
var is_enabled_evt_options = @@@IS_ENABLED_EVT_OPTION@@@;
var initialSelectedType = @@@INITIAL_EVT_SOURCE_ID_TYPE@@@;
var sanitisationNote = @@@SANITISATION_NOTE@@@;
// One description per option of the event source id type, in the order of the options.
var evtSourceIdInfo = [
@@@INFO_NONE@@@
@@@INFO_TEXT@@@
@@@INFO_REGISTRY@@@
];

function $S(id, callback) {
    var result = id.charAt(0) === "." ? document.getElementsByClassName(id.substring(1)) : document.getElementById(id);
    if (callback) callback(result);
    return result;
}

// ---- Delimiters: the fifth option is the custom one, typed into the input beside the select ----
var delimiterSelects = [];

function setupDelimiterSelect(select, first) {
    if (!select) return;
    var custom = $S(select.id + "_CUSTOM");
    if (!custom) return;
    var isCustom = select.selectedIndex === 4;
    custom.disabled = !isCustom || select.disabled;
    if (isCustom && !first) custom.focus();
    if (select.selectedIndex >= 0) custom.value = select.options[select.selectedIndex].value;
    if (!custom.dataset.bound) {
        custom.dataset.bound = "1";
        custom.addEventListener("input", function () {
            select.options[4].value = custom.value;
            select.selectedIndex = 4;
        });
    }
}

function initDelimiterSelect() {
    var cells = $S(".delimiter-select");
    for (var i = 0; i < cells.length; ++i) {
        var select = cells[i].getElementsByTagName("select")[0];
        if (!select) continue;
        delimiterSelects.push(select.id);
        setupDelimiterSelect(select, true);
    }
}

function onChangeDelimiterSelect(select) {
    setupDelimiterSelect(select, false);
}

function processDelimiterElems() {
    for (var i = 0; i < delimiterSelects.length; ++i) setupDelimiterSelect($S(delimiterSelects[i]), true);
}

// ---- Protocols: the key input is used by TLS_AUTH (the fourth option) only ----
function onChangeProtocolSelect(select) {
    var key = $S(select.id + "_TLSAUTHKEY");
    if (!key) return;
    key.disabled = select.selectedIndex !== 3;
    if (!key.disabled) key.focus();
}

// ---- Event cache: the count and the memory per destination follow each other ----
function cacheFactor() {
    return parseFloat($("#CacheSize").attr("data-msg-size-m-str"));
}

function refuse(field, message) {
    field.addClass("error");
    field.focus();
    alert(message);
}

function onChangeCacheSize() {
    var field = $("#CacheSize");
    field.removeClass("error");
    var value = parseInt(field.val(), 10);
    if (isNaN(value)) return refuse(field, "Field must be an integer");
    field.val(value);
    var maximum = parseInt(field.attr("data-max-cache-size"), 10);
    if (value < 1 || value > maximum) return refuse(field, "Event Cache Size must be between 1 - " + maximum + " events");
    var megabytes = value * cacheFactor();
    $("#CacheSizeM").val(megabytes < 1 && value > 0 ? 1 : Math.round(megabytes));
}

function onChangeCacheSizeM() {
    var field = $("#CacheSizeM");
    field.removeClass("error");
    var value = parseInt(field.val(), 10);
    if (isNaN(value) || value < 1 || value > 1024)
        return refuse(field, "Event Cache Memory Size must be between (1-1024) MB");
    field.val(value);
    var events = value / cacheFactor();
    $("#CacheSize").val(events < 1 ? 1 : Math.round(events));
}

// ---- Event source id ----
function setupEventSourceId(position) {
    var info = evtSourceIdInfo[position];
    var input = $S("EventSourceIdInput");
    if (!info || !input) return;
    input.value = info.value;
    input.disabled = info.disabled === 1;
    $("#evt_source_id_footer").text(info.footer);
    var quiet = info.err_msg === "" && info.validation_err === "";
    $("#evt_source_id_reg_value").text(info.reg_value !== "" && quiet ? "The value is: " + info.reg_value : "");
    $("#evt_source_id_sanitisation_note").text(info.is_value_sanitised === 1 && quiet ? sanitisationNote : "");
    $("#evt_source_id_err_msg").text(info.validation_err === "" ? info.err_msg : "");
    $("#evt_source_id_validation_err").text(info.validation_err);
}

function onChangeEventSourceIdType(select) {
    setupEventSourceId(select.selectedIndex);
}

_onload.push(function () {
    initDelimiterSelect();
    $("#CacheSize").on("change", onChangeCacheSize);
    $("#CacheSizeM").on("change", onChangeCacheSizeM);
    $(document).on("click", ".toggle-password", function () {
        $(this).toggleClass("fa-eye fa-eye-slash");
        var input = $($(this).attr("toggle"));
        input.attr("type", input.attr("type") === "password" ? "text" : "password");
    });
    if (is_enabled_evt_options) setupEventSourceId(initialSelectedType);
});
</script>
