<script>
function $S(id) { return document.getElementById(id); }
function checkHeartBeatCustomToBeEnabled() {
    $S("HeartbeatFrequency_custom").disabled = $S("HeartbeatFrequency").value !== "Custom";
}
function checkHeatBeatOutputPathToBeEnabled() {
    var box = $S("HeartBeatFileExport");
    $S("HeartBeatOutputPath").disabled = !(!box.disabled && box.checked);
}
function checkHeartBeatFileExportToBeEnabled() {
    $S("HeartBeatFileExport").disabled = $S("HeartbeatFrequency").value === "0";
    checkHeatBeatOutputPathToBeEnabled();
}
function heartbeatOnload() {
    checkHeartBeatCustomToBeEnabled();
    checkHeartBeatFileExportToBeEnabled();
    $S("HeartBeatFileExport").addEventListener("click", checkHeatBeatOutputPathToBeEnabled);
    $S("HeartbeatFrequency").addEventListener("change", function () {
        checkHeartBeatCustomToBeEnabled();
        checkHeartBeatFileExportToBeEnabled();
    });
}
_onload.push(heartbeatOnload);
</script>
