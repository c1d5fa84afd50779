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
        var yAxis;
        // Registered before the axis, so that it runs before the axis draws: the axis and the chart beside it make
        // room for the widest label of the ticks about to be drawn.
        graph.onUpdate(function () { fitYAxis(graph, yAxis, destination.id); });
        yAxis = new Rickshaw.Graph.Axis.Y({
            graph: graph, orientation: "left", ticksTreatment: "vexil",
            element: document.getElementById(destination.id + "_y_axis"),
            tickFormat: function (y) { return Rickshaw.Fixtures.Number.formatKMBT(y).replace(/K$/, "k") + "B"; }
        });
        new Rickshaw.Graph.HoverDetail({
            graph: graph, xFormatter: function (x) { return "Time of day " + new Date(x * 1000).toString().replace("GMT", "UTC").replace(/ \(.*\)$/, ""); },
            yFormatter: function (y) { return "Daily bytes " + decimalBytes(y); }
        });
        // The titles belong to the chart's own drawing, which every render clears.
        graph.onUpdate(function () {
            var svg = graph.vis;
            svg.append("text").attr("class", "axis-title x").attr("x", graph.width / 2).attr("y", graph.height - 24)
                .attr("text-anchor", "middle").text("Time of day");
            svg.append("text").attr("class", "axis-title y").attr("transform", "rotate(-90)")
                .attr("x", -graph.height / 2).attr("y", 14).attr("text-anchor", "middle").text("Average daily bytes");
        });
        graph.render();
        addSlider(destination, graph, points);
        graphs[destination.id] = graph;
    }
    // The axis draws its labels right-aligned against the chart, in an element of its own width, which clips them.
    var axisMinWidth = 40, labelGap = 3;
    function fitYAxis(graph, yAxis, id) {
        var ticks = graph.y.ticks(yAxis.staticTicks || Math.floor(graph.height / yAxis.pixelsPerTick));
        var probe = yAxis.vis.append("svg:g").attr("class", "y_ticks " + yAxis.ticksTreatment);
        var widest = 0;
        ticks.forEach(function (tick) {
            widest = Math.max(widest, probe.append("svg:text").text(yAxis.tickFormat(tick)).node().getComputedTextLength());
        });
        probe.remove();
        var width = Math.max(axisMinWidth, Math.ceil(widest) + yAxis.tickSize + 2 * labelGap);
        if (width === yAxis.width) return;
        // The page's style gives the axis element and its drawing (both of class y_axis) the narrow width.
        document.getElementById(id + "_y_axis").style.width = width + "px";
        yAxis.element.style.width = width + "px";
        // The chart, a block shifted by the axis's width, gives up as much on its right, so the page stays as wide.
        var chart = document.getElementById(id + "_chart");
        chart.style.left = width + "px";
        chart.style.marginRight = width + "px";
        yAxis.setSize({ width: width, height: yAxis.height });
    }
    function timeText(x) {
        var d = new Date(x * 1000);
        return [d.getHours(), d.getMinutes(), d.getSeconds()].map(function (n) { return ("0" + n).slice(-2); }).join(":");
    }
    // The range under the chart: the chart shows only the points between the two handles.
    function addSlider(destination, graph, points) {
        var element = $("#" + destination.id + "_slider");
        if (!element.slider) return;
        var first = points[0].x, last = points[points.length - 1].x;
        var tip = $("<div>").addClass("slider-tooltip").hide();
        function showTip(values) {
            tip.text(timeText(values[0]) + " to " + timeText(values[1])).show();
        }
        element.slider({
            range: true, min: first, max: last, values: [first, last],
            start: function () { return points.length >= 5; },
            slide: function (event, ui) {
                var inside = points.filter(function (p) { return p.x >= ui.values[0] && p.x <= ui.values[1]; }).length;
                if (inside < 3) return false;
                graph.window.xMin = ui.values[0];
                graph.window.xMax = ui.values[1];
                graph.update();
                showTip(ui.values);
            }
        });
        element.append(tip);
        element.on("mousemove", function () { showTip(element.slider("values")); });
        element.on("mouseleave", function () { tip.hide(); });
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
