<script>
(function ($) {
    var graphs = {};
    function graphWidth() { return Math.max(200, $(".goto-bar").width() - 200); }
    function decimalBytes(value) {
        if (!value) return "0B";
        var units = ["B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];
        var i = Math.min(units.length - 1, Math.floor(Math.log(Math.abs(value)) / Math.log(1000)));
        if (i < 0) i = 0;
        return Math.round(value / Math.pow(1000, i)) + units[i];
    }
    if (destinationsCount === 0) {
        $(".goto-bar").remove();
        $(".destinations-wrapper").remove();
        $(".no-events").show();
    } else {
        $(".no-events").remove();
        for (var i = 1; i <= destinationsCount; ++i)
            $(".goto-bar ul").append($("<li>").append($("<a>").addClass("button").attr("href", "#Destination" + i + "-section").text("Destination " + i)));
    }
    var haveGraphs = typeof Rickshaw !== "undefined";
    if (!haveGraphs) $(".hide-if-no-graph").remove();
    function createChart(destination) {
        var points = destination.plot;
        var span = points[points.length - 1].x - points[0].x;
        var unit = span > 6 * 3600 ? { name: "1 hour", seconds: 3600 } : span > 3600 ? { name: "30 minutes", seconds: 1800 } : { name: "5 minutes", seconds: 300 };
        var offset = new Date().getTimezoneOffset() * 60;
        var graph = new Rickshaw.Graph({
            element: document.getElementById(destination.id + "_chart"),
            renderer: "area", width: graphWidth(), height: 440, stroke: true,
            series: [{ color: "#f04124", data: points, name: "Daily bytes" }]
        });
        new Rickshaw.Graph.Axis.Time({
            graph: graph, ticksTreatment: "glow",
            timeUnit: { name: unit.name, seconds: unit.seconds, formatter: function (d) {
                var local = new Date(d.getTime() - offset * 1000);
                return "<b>" + ("0" + local.getUTCHours()).slice(-2) + ":" + ("0" + local.getUTCMinutes()).slice(-2) + "</b>";
            } }
        });
        new Rickshaw.Graph.Axis.Y({
            graph: graph, orientation: "left", ticksTreatment: "vexil",
            element: document.getElementById(destination.id + "_y_axis"),
            tickFormat: function (y) { return Rickshaw.Fixtures.Number.formatKMBT(y).replace(/K$/, "k") + "B"; }
        });
        new Rickshaw.Graph.HoverDetail({
            graph: graph, xFormatter: function (x) { return "Time of day " + new Date(x * 1000).toString().replace("GMT", "UTC").replace(/ \(.*\)$/, ""); },
            yFormatter: function (y) { return "Daily bytes " + decimalBytes(y); }
        });
        graph.render();
        graphs[destination.id] = graph;
    }
    $(function () {
        for (var i = 0; i < destinations.length; ++i) {
            var destination = destinations[i];
            if (haveGraphs && destination.plot.length > 1) createChart(destination);
            else $("#" + destination.id + "_graph").text("We don't yet have enough data to display to generate the Daily Bytes Graph. Please check back in a few minutes.");
        }
    });
    $(window).on("resize", function () {
        for (var id in graphs) { graphs[id].configure({ width: graphWidth() }); graphs[id].render(); }
    });
})(jQuery);
</script>
