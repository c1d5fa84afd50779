<script>
(function () {
    function follow(boxId, inputIds) {
        var box = document.getElementById(boxId);
        if (!box) return;
        var apply = function () {
            var on = box.checked && box.value === "1";
            for (var i = 0; i < inputIds.length; ++i) {
                var input = document.getElementById(inputIds[i]);
                if (input) input.disabled = !on;
            }
        };
        box.addEventListener("change", apply);
        return apply;
    }
    follow("Restrict", ["RestrictIP"]);
    var access = follow("AccessKey", ["MaxFailAttempt", "Locktime"]);
    if (access) _onload.push(access);
    $(document).on("click", ".toggle-password", function () {
        $(this).toggleClass("fa-eye fa-eye-slash");
        var input = $($(this).attr("toggle"));
        input.attr("type", input.attr("type") === "password" ? "text" : "password");
    });
})();
</script>
