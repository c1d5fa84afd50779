(function () {
  var user = document.getElementById("username");
  var password = document.getElementById("password");
  var submit = document.getElementById("submit");
  user.focus();
  var query = window.location.search.replace(/^\?/, "");
  if (query === "failed") document.getElementById("notification-failed-login").classList.add("show");
  if (query === "busy") document.getElementById("notification-busy-login").classList.add("show");
  if (query === "locked") {
    document.getElementById("notification-failed-locked").classList.add("show");
    user.disabled = true;
    password.disabled = true;
  }
  function check() {
    var filled = user.value.length > 0;
    submit.disabled = !filled;
    submit.classList.toggle("active", filled);
    return filled;
  }
  user.addEventListener("keyup", check);
  password.addEventListener("keyup", check);
  var checks = 0;
  if (!check()) {
    var timer = setInterval(function () {
      if (check() || ++checks >= 50) clearInterval(timer);
    }, 100);
  }
})();
